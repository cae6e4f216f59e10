// A private directory for a test's database, removed with the fixture, and rows to fill it with.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "audit/audit_row.hpp"
#include "audit/row_fields.hpp"

namespace ostiar::testing {

class TrailDirectory {
  public:
    TrailDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ostiar-audit-XXXXXX");
        // mkdtemp overwrites the six X characters in place, so the string holds the real name only
        // after this call and path_ must be set from it afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    ~TrailDirectory() {
        std::error_code ignored;
        // Gives the owner full rights again first, so a directory that a test made read-only can
        // still be emptied. The error_code overloads keep the destructor from throwing.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same directory a second time, perhaps while the other was still in
    // use.
    TrailDirectory(const TrailDirectory&) = delete;
    TrailDirectory& operator=(const TrailDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string database() const { return (path_ / "audit.db").string(); }

  private:
    std::filesystem::path path_;
};

// TZ for the test's life; the process's zone comes back after it.
class TrailTimeZone {
  public:
    explicit TrailTimeZone(const char* zone) {
        // Copied at once, because the setenv below may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TrailTimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // Two copies would each restore the zone, the later one undoing whatever had been set in
    // between.
    TrailTimeZone(const TrailTimeZone&) = delete;
    TrailTimeZone& operator=(const TrailTimeZone&) = delete;

  private:
    // Empty when TZ was not set, which the destructor must tell apart from a TZ set to some text.
    std::optional<std::string> old_;
};

// 2027-01-05T08:00:00Z plus `offset`.
inline core::UtcTime at(std::chrono::milliseconds offset = {}) {
    return core::UtcTime(std::chrono::seconds(1'799'136'000)) + offset;
}

// A granted decision names a holder and a refused one has none, so the flag settles reason and
// holder together.
inline audit::CardDecision decision(std::string card, std::string dcu, bool granted,
                                    core::UtcTime time = at()) {
    return {.time = time,
            .dcu = std::move(dcu),
            .source = "10.0.0.5:40312",
            .card = std::move(card),
            .granted = granted,
            .reason = granted ? "group staff" : "unknown card",
            .holder = granted ? std::optional<std::string>("Ann Smith") : std::nullopt,
            .protocol = "HTTP/2"};
}

}  // namespace ostiar::testing
