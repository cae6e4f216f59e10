// What admission counts across every worker: the open connections in total and per source
// address. The accept thread claims, asking the policy table (accept_decision) under the one
// lock; a connection's claim is released wherever the connection ends, and a release wakes the
// accept thread when it waits for room. Each worker's own connections, and its handshakes in
// total and per address, are its own (Worker, HandshakeSlots): only its thread changes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "net/admission/admission_policy.hpp"
#include "net/admission/identified_peers.hpp"

namespace ostiar::net {

class AdmissionLedger : public std::enable_shared_from_this<AdmissionLedger> {
  public:
    // One open connection of an address; released when destroyed. Empty when refused, and then
    // it names the rule that refused it.
    class Claim {
      public:
        Claim() = default;
        Claim(Claim&& other) noexcept = default;
        Claim& operator=(Claim&& other) noexcept;
        ~Claim();

        explicit operator bool() const { return owner_ != nullptr; }
        std::optional<AdmissionRule> refused_by() const { return refused_by_; }

      private:
        friend class AdmissionLedger;
        Claim(std::shared_ptr<AdmissionLedger> owner, std::uint32_t address)
            : owner_(std::move(owner)), address_(address) {}
        explicit Claim(AdmissionRule refused_by) : refused_by_(refused_by) {}

        std::shared_ptr<AdmissionLedger> owner_;
        std::uint32_t address_ = 0;
        std::optional<AdmissionRule> refused_by_;
    };

    // `identified`, if any, is asked only once the open connections reach the reserve; it must
    // outlive the ledger.
    static std::shared_ptr<AdmissionLedger> make(const AdmissionTable& table,
                                                 const IdentifiedClients* identified = nullptr);

    // Granted, or empty with the rule that refused it. Either way the counts are as they were
    // when refused: a claim is all or nothing.
    Claim claim(std::uint32_t address);

    std::size_t open(std::uint32_t address) const;
    // Of every address together.
    std::size_t open_total() const;

    // `wake` runs, under the ledger's lock, on the thread of the next release after each
    // wait_for_release(); none: nothing runs. Set before the first claim, cleared before what
    // it reaches goes.
    void on_release(std::function<void()> wake);
    // Asks for one wake at the next release.
    void wait_for_release();
    // Wakes a waiting accept loop as a release would: a worker has died, and the connections it
    // held are released only once it is replaced.
    void wake_waiting();

  private:
    AdmissionLedger(const AdmissionTable& table, const IdentifiedClients* identified)
        : table_(table), identified_(identified) {}
    void release(std::uint32_t address);
    void wake_if_waiting();  // under mutex_

    const AdmissionTable table_;
    const IdentifiedClients* const identified_;
    mutable std::mutex mutex_;
    // Only addresses with open connections: the map stays as small as the set of live peers.
    std::unordered_map<std::uint32_t, std::size_t> open_;
    std::size_t open_total_ = 0;  // the sum of open_
    std::function<void()> wake_;
    bool waiting_ = false;
};

}  // namespace ostiar::net
