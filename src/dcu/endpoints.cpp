#include "dcu/endpoints.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/debug_text.hpp"

namespace ostiar {

namespace {

constexpr std::string_view json_content_type = "application/json";

// The caller's entry, or null (logged) when its id is not configured.
DcuInfo* find_dcu(SharedRegistry& shared, const Authorized& who) {
    auto entry = shared.registry.find(who.id);
    if (entry == shared.registry.end()) {
        spdlog::error("DCU {} without configuration contacted server", who.id);
        return nullptr;
    }
    return &entry->second;
}

// No content type and no body: the DCU is identified but not configured.
HttpResponse unconfigured() {
    return HttpResponse{401, {}, std::nullopt};
}

}  // namespace

// The shapes are fixed and hold no text from outside (a number, or one of two command names), so
// formatting them directly gives the same bytes a JSON serializer would, without building a tree.
std::string to_json(const HeartBeatResponse& response) {
    // A clock before 1970 is written in two's complement so that the text stays hex digits only.
    return fmt::format("{{\"unix_timestamp\":\"0x{:X}\"}}",
                       static_cast<std::uint64_t>(response.unix_timestamp));
}

std::string to_json(const AuthReqResponse& response) {
    const std::string_view cmd = response.cmd == CardCommand::granted ? "granted" : "denied";
    if (response.timeout) {
        return fmt::format("{{\"cmd\":\"{}\",\"timeout\":{}}}", cmd, *response.timeout);
    }
    return fmt::format("{{\"cmd\":\"{}\",\"timeout\":null}}", cmd);
}

HttpResponse handle_heartbeat(const Authorized& who, SharedRegistry& shared, const Clock& clock) {
    std::lock_guard lock(shared.mutex);
    DcuInfo* info = find_dcu(shared, who);
    if (info == nullptr) {
        return unconfigured();
    }
    if (spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("Reader config: {}", render(*info));
    }
    if (record_heartbeat(*info, clock)) {
        spdlog::info("DCU {} is UP", who.id);
        notify(shared.notifications, fmt::format("DCU {} is UP", info->dcu_config.id_string));
    }
    // A second reading on purpose: the reply tells the time of the reply, not of the update.
    const auto now = std::chrono::floor<std::chrono::seconds>(clock.utc());
    const HeartBeatResponse reply{now.time_since_epoch().count()};
    return HttpResponse{200, to_json(reply), json_content_type};
}

HttpResponse handle_card_auth_req(const AuthReq& request, const Authorized& who,
                                  SharedRegistry& shared) {
    std::lock_guard lock(shared.mutex);
    const DcuInfo* info = find_dcu(shared, who);
    if (info == nullptr) {
        return unconfigured();
    }
    spdlog::debug("Card: {}", debug_quoted(request.card_uid));
    AuthReqResponse reply;
    if (shared.granted_cards.contains(request.card_uid)) {
        reply.cmd = CardCommand::granted;
        // The registry always resolves the door timeout; 0 stays 0.
        reply.timeout = info->dcu_config.door_timeout.value_or(0);
    }
    return HttpResponse{200, to_json(reply), json_content_type};
}

HttpResponse handle_event(const DcuEvent& event, const Authorized& who, SharedRegistry& shared) {
    std::lock_guard lock(shared.mutex);
    if (find_dcu(shared, who) == nullptr) {
        return unconfigured();
    }
    spdlog::info("DCU ID: {} - {}", who.id, render(event));
    return HttpResponse{200, "OK", std::nullopt};
}

}  // namespace ostiar
