// What the notifier would receive: the subjects of the queued notifications, oldest first.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/channel.hpp"
#include "dcu/notification.hpp"

namespace ostiar::testing {

inline std::vector<std::string> take_subjects(core::Receiver<dcu::Notification>& receiver) {
    std::vector<std::string> subjects;
    while (auto notification = receiver.try_receive()) {
        EXPECT_EQ(notification->subject, notification->body);  // both carry the same text
        subjects.push_back(notification->subject);
    }
    return subjects;
}

}  // namespace ostiar::testing
