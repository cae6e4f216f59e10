// What the card and event routes tell beside their answers, for the audit trail and the decision
// lines. Called on the worker's thread once the registry mutex is released, so a call must not
// wait for anything.
#pragma once

#include <functional>
#include <string_view>

#include "core/clock.hpp"
#include "dcu/endpoints.hpp"
#include "dcu/identification.hpp"
#include "dcu/query.hpp"
#include "net/http/http_message.hpp"

namespace ostiar::app {

struct AnsweredCard {
    const dcu::Authorized& who;
    std::string_view card;
    const dcu::CardDecision& decision;
    net::HttpVersion version;
    core::UtcTime at;
};

struct ReceivedEvent {
    const dcu::Authorized& who;
    const dcu::DcuEvent& event;
    net::HttpVersion version;
    core::UtcTime at;
};

// Either may be empty. Only requests of configured DCUs that were answered are told.
struct RouteObserver {
    std::function<void(const AnsweredCard&)> card;
    std::function<void(const ReceivedEvent&)> event;
};

}  // namespace ostiar::app
