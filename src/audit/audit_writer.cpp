#include "audit/audit_writer.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include <spdlog/spdlog.h>

#include "audit/utc_text.hpp"
#include "core/signal_free_thread.hpp"

namespace ostiar::audit {

namespace {

using SteadyClock = std::chrono::steady_clock;

// An idle writer still looks once a minute whether a reload's retention asks for a prune.
constexpr std::chrono::seconds kIdleWake{60};

}  // namespace

AuditWriter::AuditWriter(AuditWriterSettings settings, StoreOpener open, core::Clock clock)
    : settings_(std::move(settings)),
      open_(std::move(open)),
      clock_(std::move(clock)),
      queue_(settings_.queue_rows),
      reopen_delay_(settings_.first_reopen_delay),
      next_prune_(clock_.monotonic()),
      retention_days_(settings_.retention_days) {
    assert(settings_.window.count() > 0 && settings_.prune_rows_per_transaction > 0);
    assert(settings_.first_reopen_delay.count() > 0 &&
           settings_.first_reopen_delay <= settings_.last_reopen_delay);
}

AuditWriter::~AuditWriter() {
    if (thread_.joinable()) {
        stop(SteadyClock::now());
    }
}

void AuditWriter::start() {
    assert(!thread_.joinable());
    thread_ = core::start_signal_free_thread(&AuditWriter::run, this);
}

bool AuditWriter::stop(SteadyClock::time_point deadline) {
    stop_deadline_.store(deadline.time_since_epoch().count());
    queue_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    return queue_.length() == 0;
}

void AuditWriter::set_retention_days(int days) {
    assert(days > 0);
    retention_days_.store(days, std::memory_order_relaxed);
    prune_soon_.store(true, std::memory_order_relaxed);
}

AuditCounts AuditWriter::counts() const {
    return {written_.load(std::memory_order_relaxed), queue_.dropped_total(), queue_.length(),
            store_errors_.load(std::memory_order_acquire)};
}

void AuditWriter::run() {
    for (;;) {
        // Rows that failed wait a window as new ones do; otherwise sleep until rows come or a
        // prune is due.
        if (batch_.empty()) {
            const auto prune_in = next_prune_ - clock_.monotonic();
            const auto wake =
                SteadyClock::now() +
                std::clamp<SteadyClock::duration>(prune_in, SteadyClock::duration(0), kIdleWake);
            if (!queue_.wait_for_rows(wake)) {
                break;
            }
        }
        if (!queue_.wait_unless_stopped(SteadyClock::now() + settings_.window)) {
            break;
        }
        take();
        write_batch();
        maybe_prune();
    }
    drain();
}

// At stop: everything queued is written, a failing database tried once a window until the
// deadline, a store that cannot be opened as its delay allows.
void AuditWriter::drain() {
    const SteadyClock::time_point deadline{SteadyClock::duration(stop_deadline_.load())};
    reopen_at_.reset();  // the stop's first try is not put off
    for (;;) {
        take();
        if (!store_ && !batch_.empty() && deadline - SteadyClock::now() < last_open_took_) {
            return;  // a try begun now would hold the stop past its deadline
        }
        const bool stored = write_batch();
        if (stored && queue_.length() == 0) {
            return;
        }
        const auto now = SteadyClock::now();
        if (now >= deadline) {
            return;
        }
        if (!stored) {
            std::this_thread::sleep_for(
                std::min<SteadyClock::duration>(settings_.window, deadline - now));
        }
    }
}

void AuditWriter::take() {
    std::uint64_t dropped = 0;
    queue_.take(taken_, dropped);
    for (const Row& row : taken_) {
        batch_.push_back(to_fields(row));
    }
    taken_.clear();
    report_drops(dropped);
}

bool AuditWriter::ensure_store() {
    if (!store_) {
        if (!reopen_due()) {
            return false;  // the rows wait in the queue
        }
        const auto began = clock_.monotonic();
        auto opened = open_();
        last_open_took_ = clock_.monotonic() - began;
        if (auto* error = std::get_if<StoreError>(&opened)) {
            report_failure(*error);
            return false;
        }
        store_ = std::move(std::get<std::unique_ptr<AuditStore>>(opened));
    }
    if (!tail_) {
        auto tail = store_->tail(settings_.writer_id);
        if (auto* error = std::get_if<StoreError>(&tail)) {
            report_failure(*error);
            return false;
        }
        tail_ = std::get<ChainTail>(tail);
    }
    return true;
}

bool AuditWriter::write_batch() {
    if (batch_.empty()) {
        return true;
    }
    if (!ensure_store()) {
        return false;
    }
    // Chained anew on each try: the tail moves only once the rows are stored.
    ChainTail tail = *tail_;
    for (RowFields& row : batch_) {
        chain_row(row, settings_.writer_id, tail);
    }
    const auto stored = store_->append(batch_);
    if (const auto* error = std::get_if<StoreError>(&stored)) {
        report_failure(*error);
        return false;
    }
    tail_ = tail;
    const std::size_t rows = batch_.size();
    batch_.clear();
    queue_.release(rows);
    written_.fetch_add(rows, std::memory_order_relaxed);
    reopen_delay_ = settings_.first_reopen_delay;
    if (failing_) {
        spdlog::info("audit trail: writing again after {} failed tries; {} rows stored",
                     failed_tries_, rows);
        failing_.reset();
        failed_tries_ = 0;
    }
    return true;
}

void AuditWriter::maybe_prune() {
    const auto now = clock_.monotonic();
    if (!prune_soon_.exchange(false, std::memory_order_relaxed) && now < next_prune_) {
        return;
    }
    next_prune_ = now + std::chrono::duration_cast<core::MonotonicTime::duration>(
                            settings_.window);  // retried soon after a failure or with rows left
    if (!ensure_store()) {
        return;
    }
    const int days = retention_days_.load(std::memory_order_relaxed);
    const std::string cutoff = utc_text(clock_.utc() - std::chrono::days(days));
    const auto pruned =
        store_->prune(settings_.writer_id, cutoff, settings_.prune_rows_per_transaction);
    if (const auto* error = std::get_if<StoreError>(&pruned)) {
        report_failure(*error);
        return;
    }
    if (!std::get<Pruned>(pruned).more) {
        next_prune_ = now + settings_.prune_interval;
    }
}

void AuditWriter::report_failure(const StoreError& error) {
    ++failed_tries_;
    if (error.kind == StoreErrorKind::unusable) {
        store_.reset();
        tail_.reset();
        delay_reopen();
    }
    // One line when the trouble begins or changes, not one per window.
    if (failing_ != error.message) {
        spdlog::error("audit trail: {}; {} rows wait to be stored", error.message, queue_.length());
        failing_ = error.message;
    }
    // Counted last: whoever sees the count sees the writer as the failure left it.
    store_errors_.fetch_add(1, std::memory_order_release);
}

bool AuditWriter::reopen_due() const {
    return !reopen_at_ || clock_.monotonic() >= *reopen_at_;
}

void AuditWriter::delay_reopen() {
    reopen_at_ = clock_.monotonic() + reopen_delay_;
    reopen_delay_ = std::min(2 * reopen_delay_, settings_.last_reopen_delay);
}

void AuditWriter::report_drops(std::uint64_t dropped) {
    if (dropped > 0) {
        spdlog::error("audit trail: {} rows dropped, the queue of {} rows was full", dropped,
                      settings_.queue_rows);
    }
}

}  // namespace ostiar::audit
