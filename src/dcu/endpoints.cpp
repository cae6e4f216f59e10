#include "dcu/endpoints.hpp"

#include <cassert>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "access/decision.hpp"
#include "core/debug_text.hpp"
#include "core/log_text.hpp"

namespace ostiar::dcu {

namespace {

// "DCU door-9 without configuration contacted server", limited per id as the refusal lines are.
void log_unconfigured(SharedRegistry& shared, const Authorized& who, core::MonotonicTime now) {
    const core::RateVerdict verdict = shared.unconfigured_lines.event(who.id, now);
    if (!verdict.log) {
        return;
    }
    if (verdict.left_out == 0) {
        spdlog::error("DCU {} without configuration contacted server", core::LogText{who.id});
    } else {
        spdlog::error("DCU {} without configuration contacted server ({} more{} since)",
                      core::LogText{who.id}, verdict.left_out,
                      verdict.other_keys ? " from other DCUs" : "");
    }
}

// The caller's entry with the address of this request noted in it, or null (logged) when its id
// is not configured.
DcuInfo* find_dcu(SharedRegistry& shared, const Authorized& who, const core::Clock& clock) {
    auto entry = shared.registry.find(who.id);
    if (entry == shared.registry.end()) {
        log_unconfigured(shared, who, clock.monotonic());
        return nullptr;
    }
    entry->second.last_address = who.address;
    record_certificate_expiry(entry->second, who.certificate_expiry);
    return &entry->second;
}

}  // namespace

EndpointResult<HeartBeatResponse> handle_heartbeat(const Authorized& who, SharedRegistry& shared,
                                                   const core::Clock& clock) {
    std::lock_guard lock(shared.mutex);
    DcuInfo* info = find_dcu(shared, who, clock);
    if (info == nullptr) {
        return NotConfigured{};
    }
    if (spdlog::should_log(spdlog::level::debug)) {
        // Built in a buffer kept by the thread: this line comes with every heartbeat.
        thread_local fmt::memory_buffer line;
        line.clear();
        constexpr std::string_view prefix = "Reader config: ";
        line.append(prefix.data(), prefix.data() + prefix.size());
        append_render(line, *info);
        spdlog::debug(std::string_view(line.data(), line.size()));
    }
    // The entry as it was, kept only when the DCU is coming up: the mail tells how long it was
    // away.
    std::optional<DcuInfo> before;
    if (info->dcu_status != OnlineStatus::Up) {
        before = *info;
    }
    if (record_heartbeat(*info, clock)) {
        assert(before);
        spdlog::info("DCU {} is UP", core::LogText{who.id});
        notify(
            shared.notifications, fmt::format("DCU {} is UP", info->dcu_config.id_string),
            describe_change(*before, ChangeKind::Up, info->last_seen, info->last_seen_monotonic));
    }
    // A second reading on purpose: the reply tells the time of the reply, not of the update.
    const auto now = std::chrono::floor<std::chrono::seconds>(clock.utc());
    return HeartBeatResponse{now.time_since_epoch().count()};
}

EndpointResult<AuthReqResponse> handle_card_auth_req(const AuthReq& request, const Authorized& who,
                                                     SharedRegistry& shared,
                                                     const core::Clock& clock) {
    std::lock_guard lock(shared.mutex);
    DcuInfo* info = find_dcu(shared, who, clock);
    if (info == nullptr) {
        return NotConfigured{};
    }
    spdlog::debug("Card: {}", core::debug_quoted(request.card_uid));
    const access::Decision decision = access::decide(
        *shared.policy, request.card_uid, who.id, local_time_of(shared.local_minute, clock.utc()));
    AuthReqResponse reply;
    // Copied while the lock keeps the snapshot that the views point into.
    reply.decision =
        CardDecision{decision.granted, access::reason_text(decision), std::string(decision.holder)};
    spdlog::debug("Card decision: {}", core::LogText{reply.decision.reason});
    if (decision.granted) {
        reply.cmd = CardCommand::granted;
        // The registry always resolves the door timeout; 0 stays 0.
        reply.timeout = info->dcu_config.door_timeout.value_or(0);
    }
    return reply;
}

EndpointResult<EventRecorded> handle_event(const DcuEvent& event, const Authorized& who,
                                           SharedRegistry& shared, const core::Clock& clock) {
    std::lock_guard lock(shared.mutex);
    if (find_dcu(shared, who, clock) == nullptr) {
        return NotConfigured{};
    }
    spdlog::info("DCU ID: {} - {}", core::LogText{who.id}, render(event));
    return EventRecorded{};
}

}  // namespace ostiar::dcu
