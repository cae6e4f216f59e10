// The small DCU service the request fuzz targets answer with: door-1 and door-2 configured, one
// master card, a fixed clock, and door-1's certificate and address for the caller. The receiver is
// drained after every input so that notifications do not pile up across runs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/openssl_handles.hpp"
#include "core/socket_address.hpp"
#include "dcu/notification.hpp"
#include "dcu/registry.hpp"
#include "dcu/shared_registry.hpp"
#include "net/tls/peer_certificate.hpp"

namespace ostiar::fuzz {

inline const core::Clock fixed_clock{
    [] { return core::UtcTime(std::chrono::seconds(1'772'719'402)); },
    [] { return core::MonotonicTime(std::chrono::hours(1)); }};

struct DoorService {
    std::optional<core::Receiver<dcu::Notification>> notifications;
    std::unique_ptr<dcu::SharedRegistry> shared;
    net::PeerCertificateSlot door_1;
    const core::SocketAddressV4 door_1_address{{127, 0, 0, 1}, 40312};

    DoorService() {
        core::SystemConfig config;
        config.global.dcu.door_timeout = 5;
        config.dcu_list = {{"door-1", std::nullopt}, {"door-2", 10}};
        auto [sender, receiver] = core::make_channel<dcu::Notification>();
        notifications.emplace(std::move(receiver));
        shared = std::make_unique<dcu::SharedRegistry>(
            dcu::get_dcu_config(config, fixed_clock), std::move(sender),
            dcu::master_only_snapshot(std::vector<std::string>{"04A1B2C3D4E5F6", "DEADBEEF"}));

        X509* certificate = X509_new();
        X509_NAME_add_entry_by_NID(
            X509_get_subject_name(certificate), NID_commonName, MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>("door-1@127.0.0.1"), -1, -1, 0);
        door_1 = std::make_shared<const net::PeerCertificate>(
            net::make_peer_certificate(core::X509Ref(certificate)));
    }

    void drain_notifications() {
        while (notifications->try_receive()) {
        }
    }
};

inline DoorService& door_service() {
    static DoorService instance;
    return instance;
}

}  // namespace ostiar::fuzz
