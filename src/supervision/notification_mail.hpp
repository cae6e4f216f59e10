// What the notifier has to tell, and the text of the one mail that tells a batch of it.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "dcu/notification.hpp"

namespace ostiar::supervision {

enum class MailKind { Change, Flapping, NoLongerFlapping, Startup };
inline constexpr std::size_t mail_kind_count = 4;

// One thing to tell: a DCU's change (its first and last within a window), the start or the end
// of its flapping, or the summary after the start-up settle.
struct Entry {
    MailKind kind = MailKind::Change;
    std::string id;  // the DCU's; empty for the start-up summary
    // The texts of the single mail that tells this entry alone in the short form.
    std::string subject;
    std::string body;
    // Change: the first and the last change of the DCU in its window, and how many there were.
    // Flapping kinds: the change that started or ended it.
    dcu::DcuChange first;
    dcu::DcuChange last;
    int changes = 1;
    std::string line;  // flapping kinds and start-up: the entry's line in a mail of several
    core::MonotonicTime queued{};
    // Retries.
    int failures = 0;
    core::MonotonicTime first_failure{};
};

// The host's local time of a UTC time; injected so that tests do not depend on the machine's zone.
using LocalTime = std::function<std::tm(core::UtcTime)>;
LocalTime host_local_time();

struct MailStyle {
    bool detailed = false;  // per change: time, last heartbeat, silence or absence, host
    std::string host;
    LocalTime local = host_local_time();
};

struct Mail {
    std::string subject;
    std::string body;
    std::vector<std::string> ids;  // the DCUs it tells about, in the order it lists them
};

// One entry in the short form is exactly the mail of the change ("DCU door-1 is UP"); several go
// out as one mail whose subject counts them ("3 DCUs DOWN, 1 UP") and whose body lists one line
// per DCU, DOWN first.
Mail render_mail(std::span<const Entry> entries, const MailStyle& style);

// "1 h 5 min", "3 min 12 s", "40 s".
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace ostiar::supervision
