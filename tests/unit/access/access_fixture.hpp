// A site's access policy for the tests, and the process's time zone set for one test.
#pragma once

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "access/load_policy.hpp"

namespace ostiar::access_test {

// Offices, a night shift from Friday to Saturday, a late Sunday schedule to try midnight and the
// daylight-saving days (2027-03-28 and 2027-10-31 are Sundays), and Christmas.
inline const std::string site_access_toml = R"(
[schedules.office]
days = ['mon', 'tue', 'wed', 'thu', 'fri']
hours = ['07:00-12:30', '13:00-19:00']

[schedules.night]
days = ['fri']
hours = ['22:00-06:00']

[schedules.late]
days = ['sun']
hours = ['01:00-03:00', '20:00-24:00']

[holidays]
dates = ['2027-12-25', '2027-12-24']

[groups.staff]
doors = ['door-1', 'door-2']
schedule = 'office'

[groups.it]
doors = ['server-room']
schedule = 'always'

[groups.guards]
doors = ['*']
schedule = 'night'

[groups.weekend]
doors = ['door-1']
schedule = 'late'
)";

inline const std::string site_cards_csv =
    "card_uid,holder,groups,valid_from,valid_until,state\n"
    "ANN,Ann Smith,staff it,2027-01-01,2027-06-30,active\n"
    "BOB,Bob Jones,staff,,,blocked\n"
    "GUARD,Gail Guard,guards,,,active\n"
    "WEEK,Wes End,weekend,,,active\n"
    "C17,Contractor 17,staff,,2027-01-31,active\n"
    "NEW,New Hire,staff,2027-02-01,,active\n"
    "SAM,Sam Staff,staff it,,,active\n"
    "MULTI,\"Multi, Groups\",guards staff,,,active\n";

inline const std::vector<std::string> site_masters = {"MASTER"};
inline const std::vector<std::string> site_dcus = {"door-1", "door-2", "door-7", "server-room"};

// Sets TZ for the test's life and restores the process's zone after it.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    std::optional<std::string> old_;
};

// 'YYYY-MM-DDTHH:MMZ' as an instant.
inline std::chrono::system_clock::time_point utc(const std::string& text) {
    using namespace std::chrono;
    const year_month_day date{year(std::stoi(text.substr(0, 4))),
                              month(static_cast<unsigned>(std::stoi(text.substr(5, 2)))),
                              day(static_cast<unsigned>(std::stoi(text.substr(8, 2))))};
    return sys_days(date) + hours(std::stoi(text.substr(11, 2))) +
           minutes(std::stoi(text.substr(14, 2)));
}

}  // namespace ostiar::access_test
