/*
 * Counts open connections in total and per address, and ties each count to a move-only Claim whose
 * destruction gives it back. A granted claim shares ownership of the ledger, so the ledger
 * outlives the last connection counted in it. Checking and counting happen under one lock, so two
 * claims cannot both take the last place.
 */
#include "net/admission/admission_ledger.hpp"

#include <cassert>

namespace ostiar::net {

AdmissionLedger::Claim& AdmissionLedger::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        // The moved-out temporary gives the old place back at the end of this block, after the new
        // claim has been taken over.
        Claim released(std::move(*this));
        owner_ = std::move(other.owner_);
        address_ = other.address_;
        refused_by_ = other.refused_by_;
    }
    return *this;
}

AdmissionLedger::Claim::~Claim() {
    if (owner_) {
        owner_->release(address_);
    }
}

std::shared_ptr<AdmissionLedger> AdmissionLedger::make(const AdmissionTable& table,
                                                       const IdentifiedClients* identified) {
    return std::shared_ptr<AdmissionLedger>(new AdmissionLedger(table, identified));
}

AdmissionLedger::Claim AdmissionLedger::claim(std::uint32_t address) {
    {
        std::lock_guard lock(mutex_);
        const auto found = open_.find(address);
        AcceptState state{
            .open_total = open_total_,
            .open_from_address = found == open_.end() ? 0 : found->second,
        };
        // Below this limit accept_decision ignores `identified`, so skipping the lookup cannot
        // change its answer.
        if (state.open_total >= table_.limit(AdmissionRule::identified_reserve)) {
            state.identified = identified_ != nullptr && identified_->contains(address);
        }
        const AdmissionDecision decision = accept_decision(table_, state);
        if (!decision.admitted()) {
            return Claim(*decision.rule);  // nothing was counted
        }
        ++open_[address];
        ++open_total_;
    }
    return Claim(shared_from_this(), address);
}

std::size_t AdmissionLedger::open(std::uint32_t address) const {
    std::lock_guard lock(mutex_);
    const auto found = open_.find(address);
    return found == open_.end() ? 0 : found->second;
}

std::size_t AdmissionLedger::open_total() const {
    std::lock_guard lock(mutex_);
    return open_total_;
}

void AdmissionLedger::on_release(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

// A release before this call leaves no trace, so a caller that found no room earlier must look
// again afterwards.
void AdmissionLedger::wait_for_release() {
    std::lock_guard lock(mutex_);
    waiting_ = true;
}

void AdmissionLedger::wake_waiting() {
    std::lock_guard lock(mutex_);
    wake_if_waiting();
}

void AdmissionLedger::release(std::uint32_t address) {
    std::lock_guard lock(mutex_);
    const auto found = open_.find(address);
    assert(found != open_.end() && found->second > 0);  // only a granted claim is released
    if (found == open_.end()) {
        return;
    }
    assert(open_total_ > 0);
    --open_total_;
    if (--found->second == 0) {
        open_.erase(found);
    }
    wake_if_waiting();
}

// The flag is cleared first, so many releases after one wait bring one wake. `wake_` runs with the
// non-recursive mutex held and must not call back into the ledger.
void AdmissionLedger::wake_if_waiting() {
    if (waiting_ && wake_) {
        waiting_ = false;
        wake_();
    }
}

}  // namespace ostiar::net
