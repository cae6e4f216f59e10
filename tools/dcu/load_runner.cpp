/*
 * Simulates many DCUs that send requests to one server, then reports the merged statistics.
 * run_load prepares certificates, requests, connections and slots, and spreads them over workers,
 * each an io_context run by one thread. A slot has one request out at a time: issue sends it,
 * on_done judges and records it, then issues the next one, at once or through issue_at. Once the
 * threads run, a worker's state belongs to its own thread, and only the budget in Plan is changed
 * across threads. The deadline, a used-up budget or a signal makes the slots finish, and the last
 * one winds its worker down.
 */
#include "load_runner.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client_connection.hpp"
#include "endpoint.hpp"
#include "report.hpp"
#include "stats.hpp"

namespace ostiar::dcusim {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::duration_cast;

namespace {

// Pause after a failed connect or handshake, so that a server that is down is not hammered.
constexpr auto failure_backoff = std::chrono::milliseconds(50);

struct DcuFiles {
    std::string cert;
    std::string key;
};

// The requests are indexed by the numeric value of RequestKind, so the schedule may hold only
// kinds below 3. All slots of a DCU share them and issue rewrites the event's time in place
// without a lock, which is why a DCU must stay on one worker.
struct SimulatedDcu {
    asio::ssl::context* tls = nullptr;
    std::optional<asio::ip::address> source;
    std::array<std::unique_ptr<PreparedRequest>, 3> requests;
};

// What every worker reads; written only before the threads start, except the budget.
struct Plan {
    const Options* options = nullptr;
    std::vector<RequestKind> schedule;
    Clock::time_point start{};
    Clock::time_point deadline{};
    Clock::duration pacing{};  // per slot, zero without --rate
    Clock::duration timeout{};
    std::atomic<std::int64_t> budget{0};
};

struct Worker;

// One request stream of a DCU: a connection (or, for HTTP/2, one of its streams) that sends
// request after request.
struct Slot {
    // The slot's address is held by its timer handler and by exchange.owner, so a slot must not
    // move once it is set up; the workers keep slots behind unique_ptr for that.
    Slot(Worker& w, SimulatedDcu& d, ClientConnection& c, asio::io_context& io)
        : worker(w), dcu(d), connection(c), wait(io) {}

    Worker& worker;
    SimulatedDcu& dcu;
    ClientConnection& connection;
    Exchange exchange;
    // Index of the next entry in the plan's schedule; it wraps to 0 at the end.
    std::size_t position = 0;
    // With a rate, the time at which the next request is planned, which may lie in the past when
    // the slot is late.
    Clock::time_point next_due{};
    asio::steady_timer wait;
    // True while the timer is pending. stop cancels just these slots; the others have a request
    // out and finish in on_done.
    bool waiting = false;
    bool finished = false;
};

// Member order matters for destruction: slots go before the connections they refer to, and io,
// which the timers and connections use, goes after them all.
struct Worker {
    explicit Worker(Plan& p) : plan(p), deadline(io), sweep(io) {}

    Plan& plan;
    asio::io_context io{1};
    Stats stats;
    std::vector<std::unique_ptr<ClientConnection>> connections;
    std::vector<std::unique_ptr<Slot>> slots;
    asio::steady_timer deadline;
    asio::steady_timer sweep;
    // Slots not yet finished; at 0 the worker closes down.
    std::size_t live = 0;
    bool stopping = false;
};

void issue(Slot& slot);

// Runs when the last slot has finished. A timer left pending would keep io.run() from returning,
// and with it the join in run_load.
void worker_done(Worker& worker) {
    worker.deadline.cancel();
    worker.sweep.cancel();
    for (auto& connection : worker.connections) {
        connection->close();
    }
}

// The flag makes a second call do nothing; counting a slot twice would close the connections while
// another slot still uses them.
void finish(Slot& slot) {
    if (slot.finished) {
        return;
    }
    slot.finished = true;
    if (--slot.worker.live == 0) {
        worker_done(slot.worker);
    }
}

// Has to run on the worker's own thread. Requests already sent are left to complete, so a run can
// outlast its duration by about the request timeout; the sweep stays armed to expire those that
// get no answer. Cancelled waits call finish later from io, not inside this loop.
void stop(Worker& worker) {
    if (worker.stopping) {
        return;
    }
    worker.stopping = true;
    worker.deadline.cancel();
    for (auto& slot : worker.slots) {
        if (slot->waiting) {
            slot->wait.cancel();
        }
    }
}

void issue_at(Slot& slot, Clock::time_point when) {
    slot.waiting = true;
    slot.wait.expires_at(when);
    slot.wait.async_wait([&slot](const boost::system::error_code& error) {
        slot.waiting = false;
        // Both checks are needed: a timer that expired just before stop has its handler queued
        // without an error, and cancel no longer reaches it.
        if (error || slot.worker.stopping) {
            finish(slot);
            return;
        }
        issue(slot);
    });
}

void issue(Slot& slot) {
    Worker& worker = slot.worker;
    Plan& plan = worker.plan;
    // fetch_sub returns the value before the decrement: a budget of 3 yields 3, 2 and 1 for three
    // requests, and the next caller sees 0 and finishes. Only the count matters, not the order of
    // other memory accesses, so relaxed is enough.
    if (worker.stopping || plan.budget.fetch_sub(1, std::memory_order_relaxed) <= 0) {
        finish(slot);
        return;
    }
    RequestKind kind = plan.schedule[slot.position];
    slot.position = slot.position + 1 == plan.schedule.size() ? 0 : slot.position + 1;
    PreparedRequest& request = *slot.dcu.requests[static_cast<std::size_t>(kind)];
    if (kind == RequestKind::event) {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        refresh_event_time(
            request, static_cast<std::uint64_t>(duration_cast<std::chrono::seconds>(now).count()));
    }
    Clock::time_point now = Clock::now();
    slot.exchange.request = &request;
    slot.exchange.issued = now;
    slot.exchange.deadline = now + plan.timeout;
    // The plan advances from the last due time, not from now, so a slow answer does not lower the
    // rate. With a pacing of 100 ms and 1000 due before, next_due becomes 1100: at 1150 it stays,
    // and the next request follows as soon as this one is done; at 1250 it is more than one step
    // behind and is moved to 1250.
    if (plan.pacing.count() > 0) {
        slot.next_due += plan.pacing;
        if (slot.next_due + plan.pacing < now) {
            slot.next_due = now;  // far behind: do not burst to catch up
        }
    }
    slot.connection.send(slot.exchange);
}

void on_done(Slot& slot, Exchange& exchange) {
    Worker& worker = slot.worker;
    Clock::time_point now = Clock::now();
    // A failure set by the connection is kept; status and body are judged only for a response that
    // arrived whole.
    if (exchange.failure == Failure::none) {
        if (exchange.status != 200) {
            exchange.failure = Failure::http_status;
            exchange.message =
                fmt::format("status {} for {}", exchange.status, exchange.request->target);
        } else if (!body_as_expected(exchange.request->kind, exchange.body)) {
            exchange.failure = Failure::body;
            exchange.message = fmt::format("unexpected body for {}: {:.80}",
                                           exchange.request->target, exchange.body);
        }
    }
    const Options& options = *worker.plan.options;
    // With a new connection per request, the time counts from issued and so includes connecting
    // and the handshake; otherwise it counts from the write on an open connection.
    Clock::time_point from =
        options.load.new_connection_per_request ? exchange.issued : exchange.sent;
    worker.stats.record(exchange, duration_cast<std::chrono::nanoseconds>(now - from));

    // Checked after recording, so that requests completing during the wind-down still count.
    if (worker.stopping) {
        finish(slot);
        return;
    }
    Clock::time_point next = worker.plan.pacing.count() > 0 ? slot.next_due : now;
    // The pause is a lower bound: a slot due in 20 ms waits 50, one due in 200 ms keeps its 200.
    if (exchange.failure == Failure::connect || exchange.failure == Failure::tls) {
        next = std::max(next, now + failure_backoff);
    }
    if (next > now) {
        issue_at(slot, next);
    } else {
        issue(slot);
    }
}

// One timer per worker checks all its connections, instead of one timer per request. It re-arms
// itself until the last slot has finished.
void arm_sweep(Worker& worker, Clock::duration period) {
    worker.sweep.expires_after(period);
    worker.sweep.async_wait([&worker, period](const boost::system::error_code& error) {
        if (error || worker.live == 0) {
            return;
        }
        Clock::time_point now = Clock::now();
        for (auto& connection : worker.connections) {
            connection->expire(now);
        }
        arm_sweep(worker, period);
    });
}

void start(Worker& worker) {
    // Set before the first issue: with no budget left, issue finishes a slot right here, and the
    // count must already include the slots still to come.
    worker.live = worker.slots.size();
    if (worker.live == 0) {
        return;
    }
    worker.deadline.expires_at(worker.plan.deadline);
    worker.deadline.async_wait([&worker](const boost::system::error_code& error) {
        if (!error) {
            stop(worker);
        }
    });
    // A tenth of the timeout, kept between 1 and 100 ms: 200 ms gives 20, 5000 ms gives 100. A
    // request can thus expire about one period after its deadline.
    auto period = std::clamp<Clock::duration>(
        worker.plan.timeout / 10, std::chrono::milliseconds(1), std::chrono::milliseconds(100));
    arm_sweep(worker, period);
    for (auto& slot : worker.slots) {
        if (slot->next_due > Clock::now()) {
            issue_at(*slot, slot->next_due);
        } else {
            issue(*slot);
        }
    }
}

// Returns one entry per DCU, from the first source that is set: the certificate directory, then
// the name pattern, then the single pair that all DCUs share.
std::vector<DcuFiles> dcu_files(const Options& options) {
    const LoadOptions& load = options.load;
    std::vector<DcuFiles> files;
    if (!load.cert_dir.empty()) {
        std::vector<fs::path> directories;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(load.cert_dir, error)) {
            if (entry.is_directory()) {
                directories.push_back(entry.path());
            }
        }
        // A directory that cannot be opened gives an empty range, so the error is checked before
        // the count below would report it as too few directories.
        if (error) {
            throw std::runtime_error(
                fmt::format("cannot read --cert-dir {}: {}", load.cert_dir, error.message()));
        }
        if (directories.size() < load.dcus) {
            throw std::runtime_error(fmt::format("{} holds {} DCU directories, --dcus asks for {}",
                                                 load.cert_dir, directories.size(), load.dcus));
        }
        // Directory order is unspecified; sorting gives a DCU the same certificate in every run.
        // The order is textual: of 1, 2 and 10, two DCUs get 1 and 10.
        std::sort(directories.begin(), directories.end());
        for (unsigned i = 0; i < load.dcus; ++i) {
            files.push_back(
                {(directories[i] / "cert.pem").string(), (directories[i] / "key.pem").string()});
        }
        return files;
    }
    if (!load.cert_pattern.empty()) {
        // Replaces every {n}: for 12, "dcu{n}/c{n}.pem" becomes "dcu12/c12.pem". The search goes
        // on behind the inserted digits.
        auto expand = [](std::string pattern, unsigned n) {
            for (std::size_t at = pattern.find("{n}"); at != std::string::npos;
                 at = pattern.find("{n}", at)) {
                std::string number = std::to_string(n);
                pattern.replace(at, 3, number);
                at += number.size();
            }
            return pattern;
        };
        for (unsigned i = 1; i <= load.dcus; ++i) {
            files.push_back({expand(load.cert_pattern, i), expand(load.key_pattern, i)});
        }
        return files;
    }
    files.assign(load.dcus, DcuFiles{options.cert_file, options.key_file});
    return files;
}

// json_path must be set, since it is dereferenced unchecked.
void write_json(const Options& options, const boost::json::object& report) {
    std::string text = json_text(report) + "\n";
    const std::string& path = *options.load.json_path;
    if (path == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a full disk shows up in the check below rather than going
    // unnoticed in the destructor.
    out.close();
    if (!out) {
        throw std::runtime_error(fmt::format("cannot write the JSON report to {}", path));
    }
}

}  // namespace

// Where the answer holds a varying value, only the text around it is compared:
// {"unix_timestamp":"0x1"} passes as a heartbeat. A get accepts any body.
bool body_as_expected(RequestKind kind, std::string_view body) {
    switch (kind) {
        case RequestKind::heartbeat:
            return body.starts_with(R"({"unix_timestamp":"0x)") && body.ends_with(R"("})");
        case RequestKind::card:
            return body == R"({"cmd":"denied","timeout":null})" ||
                   (body.starts_with(R"({"cmd":"granted","timeout":)") && body.ends_with("}"));
        case RequestKind::event:
            return body == "OK";
        case RequestKind::get:
            return true;
    }
    return true;
}

// Returns 0 only when at least one request was recorded and none failed, otherwise 1. Host and
// certificate problems throw during set-up, before any thread exists.
int run_load(const Options& options) {
    const LoadOptions& load = options.load;
    TlsSettings settings{options.ca_file, options.insecure, options.protocol};
    std::string authority = authority_of(options);
    asio::ip::tcp::endpoint server = resolve_server(options);
    ServerCheck check = server_check_of(options);

    // One TLS context per distinct certificate; all DCUs share one when they share --cert.
    std::vector<DcuFiles> files = dcu_files(options);
    bool shared_identity = load.cert_dir.empty() && load.cert_pattern.empty();
    std::vector<std::unique_ptr<asio::ssl::context>> contexts;
    std::vector<std::unique_ptr<SimulatedDcu>> dcus;
    auto now_seconds = static_cast<std::uint64_t>(
        duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::optional<asio::ip::address> shared_source;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The source address is renewed together with the context because it can come from the
        // certificate's common name. The contexts sit behind unique_ptr, so dcu->tls stays valid
        // when the vector grows.
        if (contexts.empty() || !shared_identity) {
            contexts.push_back(make_client_context(settings, files[i].cert, files[i].key));
            shared_source = source_address(options, files[i].cert);
        }
        auto dcu = std::make_unique<SimulatedDcu>();
        dcu->tls = contexts.back().get();
        dcu->source = shared_source;
        bool close = load.new_connection_per_request;
        dcu->requests[0] =
            prepare_request(RequestKind::heartbeat, heartbeat_target(), authority, close);
        dcu->requests[1] =
            prepare_request(RequestKind::card, card_target(load.card_uid), authority, close);
        dcu->requests[2] = prepare_request(
            RequestKind::event, event_target(now_seconds, load.event_code, load.card_uid),
            authority, close);
        dcus.push_back(std::move(dcu));
    }

    Plan plan;
    plan.options = &options;
    plan.schedule = mix_schedule(load.mix);
    plan.timeout = std::chrono::milliseconds(options.timeout_ms);
    // Without max_requests the budget is practically endless. A given value is capped before the
    // cast, since one turned negative would finish every slot at once.
    plan.budget =
        load.max_requests
            ? static_cast<std::int64_t>(std::min<std::uint64_t>(*load.max_requests, INT64_MAX / 2))
            : INT64_MAX / 2;
    // A DCU is not split between workers, so threads beyond the number of DCUs would have nothing
    // to do.
    unsigned threads = std::min(load.threads, load.dcus);
    std::uint64_t total_slots =
        std::uint64_t{load.dcus} * load.connections_per_dcu * load.streams_per_connection;
    if (load.rate) {
        // The total rate divided among the slots: 200 slots at 100 requests per second get a
        // pacing of 2 s each.
        plan.pacing = duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(total_slots) / *load.rate));
    }

    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.push_back(std::make_unique<Worker>(plan));
    }
    std::uint64_t slot_number = 0;
    for (std::size_t d = 0; d < dcus.size(); ++d) {
        // DCUs are dealt out in turn: with 5 DCUs and 2 threads, worker 0 gets 0, 2 and 4, and
        // worker 1 gets 1 and 3.
        Worker& worker = *workers[d % threads];
        SimulatedDcu& dcu = *dcus[d];
        for (unsigned c = 0; c < load.connections_per_dcu; ++c) {
            ConnectionConfig config;
            config.server = server;
            config.source = dcu.source;
            config.tls = dcu.tls;
            config.server_check = check;
            config.protocol = options.protocol;
            config.close_after_response = load.new_connection_per_request;
            config.timeout_ms = options.timeout_ms;
            auto connection = std::make_unique<ClientConnection>(
                worker.io, config,
                [](Exchange& exchange) {
                    auto& slot = *static_cast<Slot*>(exchange.owner);
                    on_done(slot, exchange);
                },
                [&worker](Clock::duration took) {
                    ++worker.stats.connections;
                    worker.stats.handshake.record(duration_cast<std::chrono::nanoseconds>(took));
                });
            for (unsigned s = 0; s < load.streams_per_connection; ++s) {
                auto slot = std::make_unique<Slot>(worker, dcu, *connection, worker.io);
                // Leads the connection's callback back to this slot when the exchange is done.
                slot->exchange.owner = slot.get();
                slot->exchange.body.reserve(256);
                // Different DCUs start at different places in the mix, so that card requests and
                // events do not all come at once.
                slot->position = (slot_number * 7) % plan.schedule.size();
                slot->next_due = Clock::time_point{};  // set below, once the start is known
                ++slot_number;
                worker.slots.push_back(std::move(slot));
            }
            worker.connections.push_back(std::move(connection));
        }
    }

    // Taken after set-up, so loading certificates and building requests does not count as load.
    CpuTime cpu_before = process_cpu_time();
    plan.start = Clock::now();
    plan.deadline = plan.start + duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(load.duration_seconds));
    // With a rate, the slots take turns: slot k first sends at start + k / rate.
    std::uint64_t k = 0;
    for (auto& worker : workers) {
        for (auto& slot : worker->slots) {
            slot->next_due = plan.start;
            if (load.rate) {
                slot->next_due += duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(k) / *load.rate));
            }
            ++k;
        }
    }

    // Runs on the calling thread, and the signal wait is its only lasting work: control.run()
    // returns after a signal or once the last worker cancels the wait.
    asio::io_context control(1);
    asio::signal_set signals(control, SIGINT, SIGTERM);
    signals.async_wait([&workers](const boost::system::error_code& error, int) {
        if (error) {
            return;
        }
        for (auto& worker : workers) {
            // Slots and timers belong to the worker's thread, so stop is posted there rather than
            // called from this one.
            asio::post(worker->io, [w = worker.get()] { stop(*w); });
        }
    });
    std::atomic<unsigned> running{threads};
    std::vector<std::thread> pool;
    for (auto& worker : workers) {
        pool.emplace_back([&, w = worker.get()] {
            start(*w);
            w->io.run();
            // The previous value 1 marks the last worker. The cancel is posted because a
            // signal_set must not be used from two threads at once.
            if (running.fetch_sub(1) == 1) {
                asio::post(control, [&signals] { signals.cancel(); });
            }
        });
    }
    control.run();
    // After a signal control.run() returns early, and it is the join that waits for requests still
    // out. The threads refer to locals of this function, so it must not go on without them.
    for (auto& thread : pool) {
        thread.join();
    }
    // Includes the time the last requests took to finish after the deadline.
    double elapsed = std::chrono::duration<double>(Clock::now() - plan.start).count();
    CpuTime cpu_after = process_cpu_time();

    Stats total;
    // Merged without a lock, which is possible only because the threads have been joined.
    for (auto& worker : workers) {
        total.merge(worker->stats);
    }
    RunSummary run;
    run.options = &options;
    run.threads = threads;
    run.elapsed_seconds = elapsed;
    run.cpu = CpuTime{cpu_after.user_seconds - cpu_before.user_seconds,
                      cpu_after.system_seconds - cpu_before.system_seconds};
    std::string table = report_table(run, total);
    // With the JSON on stdout, the table moves to stderr so that the output can be piped into a
    // parser.
    bool json_to_stdout = load.json_path && *load.json_path == "-";
    std::fputs(table.c_str(), json_to_stdout ? stderr : stdout);
    std::fflush(json_to_stdout ? stderr : stdout);
    if (load.json_path) {
        write_json(options, report_json(run, total));
    }
    return total.requests() > 0 && total.errors() == 0 ? 0 : 1;
}

}  // namespace ostiar::dcusim
