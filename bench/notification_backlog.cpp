// What the notifier's rules make of a `mail` that is slow or that always fails: drives the
// notification rules on a simulated clock, as the notifier thread does (one mail at a time, each
// taking the time the scenario gives `mail`), and prints one table per scenario. Nothing is
// started and nothing sleeps; a run of hours of simulated time takes a fraction of a second.
//
//   slow     20 DCUs go DOWN in one watchdog scan and 2 come UP just after, with a `mail` that
//            takes 59 s and works: the worst delay of a DOWN change until the mail that tells it
//            begins and ends.
//   quick    the same burst with a `mail` that takes 200 ms: the mails it makes.
//   storm    1,000 DCUs flapping (each scan, every 30 s, marks every one DOWN, and each comes UP
//            again within the next 30 s), no rules, a `mail` that fails after 3 ms, retries from
//            1 s on, for 180 s: mail runs, failure lines, the most notifications waiting.
//
// usage: notification_backlog [slow|quick|storm|all]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "supervision/mail_failure_lines.hpp"
#include "supervision/notification_policy.hpp"

namespace {

using namespace ostiar;
using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

const core::MonotonicTime zero{std::chrono::hours(5)};
const core::UtcTime utc_zero{std::chrono::seconds(1'772'704'800)};

struct Change {
    Millis at;
    std::string id;
    dcu::ChangeKind kind;
};

struct Scenario {
    supervision::PolicySettings settings;
    std::vector<supervision::WatchedDcu> dcus;
    std::vector<Change> changes;  // in time order
    Millis mail_takes;
    bool mail_works;
    Millis end;
};

struct Figures {
    std::uint64_t runs = 0;
    std::uint64_t failed_runs = 0;
    std::uint64_t failure_lines = 0;  // what the mail sender writes for the failed runs
    std::size_t most_waiting = 0;
    std::size_t waiting_at_end = 0;
    std::uint64_t given_up = 0;
    Millis worst_down_start{0};  // a DOWN change until its mail begins
    Millis worst_down_end{0};    // ... and until `mail` has taken it
    std::vector<std::string> subjects;
};

dcu::Notification notification(const Change& change) {
    const bool up = change.kind == dcu::ChangeKind::Up;
    const std::string text =
        up ? fmt::format("DCU {} is UP", change.id) : fmt::format("ACU {} is DOWN", change.id);
    dcu::DcuChange details{change.id,        change.kind,  utc_zero + change.at,
                           zero + change.at, std::nullopt, 0s};
    return {text, text, details};
}

Millis since_zero(core::MonotonicTime time) {
    return std::chrono::duration_cast<Millis>(time - zero);
}

Figures play(const Scenario& scenario) {
    supervision::NotificationPolicy policy(
        scenario.settings, scenario.dcus, zero,
        supervision::MailStyle{.detailed = false, .host = "gate"});
    supervision::MailFailureLines lines;
    Figures figures;
    // The DOWN changes not yet in a mail, per DCU, oldest first.
    std::map<std::string, std::deque<Millis>> downs;
    bool busy = false;
    Millis busy_until{0};  // while busy
    std::size_t next_change = 0;
    Millis now{0};
    while (now <= scenario.end) {
        while (next_change < scenario.changes.size() && scenario.changes[next_change].at <= now) {
            const Change& change = scenario.changes[next_change++];
            if (change.kind == dcu::ChangeKind::Down) {
                downs[change.id].push_back(change.at);
            }
            policy.notification(notification(change), zero + now);
        }
        if (busy && busy_until <= now) {
            policy.mail_result(scenario.mail_works, zero + now);
            if (!scenario.mail_works) {
                ++figures.failed_runs;
                if (supervision::admit_failure_line(lines, zero + now).write) {
                    ++figures.failure_lines;
                }
            }
            busy = false;
            figures.given_up += policy.take_given_up().size();
        }
        if (!busy) {
            if (std::optional<supervision::Mail> mail = policy.take_mail(zero + now)) {
                ++figures.runs;
                if (figures.subjects.size() < 40) {
                    figures.subjects.push_back(mail->subject);
                }
                for (const std::string& id : mail->ids) {
                    auto found = downs.find(id);
                    if (found == downs.end()) {
                        continue;
                    }
                    // A mail that names a DCU tells every DOWN of it that waited.
                    for (const Millis at : found->second) {
                        figures.worst_down_start = std::max(figures.worst_down_start, now - at);
                        figures.worst_down_end =
                            std::max(figures.worst_down_end, now + scenario.mail_takes - at);
                    }
                    found->second.clear();
                }
                busy = true;
                busy_until = now + scenario.mail_takes;
            }
        }
        figures.most_waiting = std::max(figures.most_waiting, policy.waiting());
        Millis next = scenario.end + 1ms;
        if (next_change < scenario.changes.size()) {
            next = std::min(next, scenario.changes[next_change].at);
        }
        if (busy) {
            next = std::min(next, busy_until);
        } else if (const auto deadline = policy.next_deadline()) {
            next = std::min(next, since_zero(*deadline));
        }
        now = std::max(next, now + 1ms);
    }
    figures.waiting_at_end = policy.waiting();
    return figures;
}

std::vector<supervision::WatchedDcu> doors(int count) {
    std::vector<supervision::WatchedDcu> dcus;
    for (int i = 1; i <= count; ++i) {
        dcus.push_back({fmt::format("door-{}", i), true});
    }
    return dcus;
}

Scenario burst(Millis mail_takes) {
    Scenario scenario;
    scenario.dcus = doors(22);
    for (int i = 1; i <= 20; ++i) {
        scenario.changes.push_back({30s, fmt::format("door-{}", i), dcu::ChangeKind::Down});
    }
    scenario.changes.push_back({31s, "door-21", dcu::ChangeKind::Up});
    scenario.changes.push_back({32s, "door-22", dcu::ChangeKind::Up});
    scenario.mail_takes = mail_takes;
    scenario.mail_works = true;
    scenario.end = 2h;
    return scenario;
}

Scenario storm() {
    Scenario scenario;
    constexpr int count = 1000;
    scenario.dcus = doors(count);
    scenario.settings.first_retry = 1s;
    for (int scan = 1; scan * 30 <= 180; ++scan) {
        const Millis at = std::chrono::seconds(scan * 30);
        for (int i = 1; i <= count; ++i) {
            scenario.changes.push_back({at, fmt::format("door-{}", i), dcu::ChangeKind::Down});
        }
        for (int i = 1; i <= count; ++i) {
            // The heartbeats come back spread over the next 30 s.
            scenario.changes.push_back({at + Millis(i * 29'000 / count + 1),
                                        fmt::format("door-{}", i), dcu::ChangeKind::Up});
        }
    }
    std::stable_sort(scenario.changes.begin(), scenario.changes.end(),
                     [](const Change& a, const Change& b) { return a.at < b.at; });
    scenario.mail_takes = 3ms;
    scenario.mail_works = false;
    scenario.end = 180s + 30s;  // the last scan's heartbeats, then the end
    return scenario;
}

double seconds(Millis time) {
    return static_cast<double>(time.count()) / 1000.0;
}

void print_burst(std::string_view name, const Figures& figures) {
    fmt::print("{}: {} mails; worst DOWN delay {:.1f} s to its mail's start, {:.1f} s to its end\n",
               name, figures.runs, seconds(figures.worst_down_start),
               seconds(figures.worst_down_end));
    for (const std::string& subject : figures.subjects) {
        fmt::print("  {}\n", subject);
    }
}

void print_storm(const Figures& figures, Millis length) {
    fmt::print(
        "storm over {:.0f} s: {} mail runs ({:.1f}/s), {} failed, {} failure lines, "
        "most waiting {}, waiting at the end {}, given up {}\n",
        seconds(length), figures.runs, static_cast<double>(figures.runs) / seconds(length),
        figures.failed_runs, figures.failure_lines, figures.most_waiting, figures.waiting_at_end,
        figures.given_up);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view which = argc > 1 ? argv[1] : "all";
    if (which == "slow" || which == "all") {
        print_burst("slow (mail takes 59 s)", play(burst(59s)));
    }
    if (which == "quick" || which == "all") {
        print_burst("quick (mail takes 200 ms)", play(burst(200ms)));
    }
    if (which == "storm" || which == "all") {
        const Scenario scenario = storm();
        print_storm(play(scenario), scenario.end);
    }
    return 0;
}
