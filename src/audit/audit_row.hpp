// What the audit trail records: the four kinds of row, as the service hands them over. Times are
// UTC; the trail keeps them to the millisecond.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.hpp"

namespace ostiar::audit {

struct CardDecision {
    core::UtcTime time;
    std::string dcu;
    std::string source;  // the DCU's address and port
    std::string card;
    bool granted = false;
    std::string reason;                 // the access policy's reason, e.g. "group staff"
    std::optional<std::string> holder;  // when the policy names one
    std::string protocol;               // "HTTP/1.1", "HTTP/2"
};

struct DcuEventRecord {
    core::UtcTime time;  // when it was received
    std::string dcu;
    std::uint64_t dcu_time = 0;  // the DCU's own time, as it sent it
    std::uint8_t event = 0;
    std::string card;
    std::string source;
    std::string protocol;
};

enum class DcuChange { up, down, flapping_begins, flapping_ends };

struct DcuStateChange {
    core::UtcTime time;
    std::string dcu;
    DcuChange change = DcuChange::up;
    bool serving = true;  // this host held the service address (a standby's Down is no outage)
};

enum class LifecycleAction { start, stop, reload, serving, standing_by };

struct FileDigest {
    std::string path;
    std::string sha256;  // lowercase hex
};

struct Lifecycle {
    core::UtcTime time;
    LifecycleAction action = LifecycleAction::start;
    bool applied = true;  // a refused start or reload is recorded too
    std::string reason;
    std::vector<FileDigest> files;  // every file read, in the order read
    std::optional<bool> serving;    // when known
};

using Row = std::variant<CardDecision, DcuEventRecord, DcuStateChange, Lifecycle>;

}  // namespace ostiar::audit
