#include "net/server.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cassert>
#include <csignal>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include "core/clock.hpp"
#include "core/startup_error.hpp"
#include "net/admission/admission_in_force.hpp"
#include "net/admission/admission_refusals.hpp"
#include "net/admission/descriptor_limit.hpp"
#include "net/http/traffic_counters.hpp"
#include "net/tls/alpn.hpp"

namespace ostiar::net {

namespace {

using boost::asio::ip::tcp;

// The fixed prefix of the listener's service name in its start-up log line.
constexpr std::string_view service_name_prefix = "ostiar-https-";

// How long accepting pauses after it failed.
constexpr std::chrono::milliseconds accept_error_pause{500};

// Asio opens and accepts sockets without close-on-exec; a program the service starts must not
// keep them open past the service's own use.
void close_on_exec(int fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

Server::Server(ServerSettings settings, SslContextPtr tls, ApplicationFactory factory)
    : settings_(std::move(settings)),
      admission_(admission_table(settings_, descriptor_limit())),
      tls_(std::move(tls)),
      factory_(std::move(factory)) {}

Server::~Server() {
    if (ledger_) {
        ledger_->on_release(nullptr);  // nothing may post to the accept loop once it has gone
    }
    if (accept_thread_.joinable()) {
        accept_io_.stop();
        accept_thread_.join();
    }
}

void Server::bind(const core::SocketAddressV4& address) {
    address_ = address;
    tcp::endpoint endpoint(boost::asio::ip::address_v4(address.octets), address.port);
    boost::system::error_code error;
    acceptor_.open(tcp::v4(), error);
    if (!error) {
        close_on_exec(acceptor_.native_handle());
        acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
    }
    if (!error) {
        acceptor_.bind(endpoint, error);
    }
    if (!error) {
        acceptor_.listen(static_cast<int>(settings_.backlog), error);
    }
    if (error) {
        throw core::StartupError(core::describe_os_error(error.value()));
    }
    install_alpn_selection(tls_.get());
    publish_admission(admission_);
    spdlog::info("Admission: {}", admission_line(admission_));
}

void Server::replace_tls_context(SslContextPtr context) {
    assert(context != nullptr);
    install_alpn_selection(context.get());  // before any connection can use it
    boost::asio::dispatch(main_io_, [this, context = std::move(context)]() mutable {
        tls_ = std::move(context);
        // Workers made from now on start with it; each living one takes a reference of its own.
        for (const auto& worker : workers_) {
            worker->replace_tls_context(tls_.get());
        }
    });
}

std::uint16_t Server::bound_port() const {
    boost::system::error_code error;
    const auto endpoint = acceptor_.local_endpoint(error);
    return error ? 0 : endpoint.port();
}

std::shared_ptr<Worker> Server::make_worker(std::size_t index) {
    auto worker = std::make_shared<Worker>(
        index, factory_, tls_.get(), settings_, admission_,
        [this, ledger = ledger_](std::size_t stopped) {
            // A dead worker counts as room for the accept loop, which then replaces it.
            ledger->wake_waiting();
            boost::asio::post(main_io_, [this, stopped] { on_worker_stopped(stopped); });
        },
        &identified_);
    try {
        worker->start();
    } catch (const std::system_error& error) {
        throw core::FatalError(fmt::format("failed to spawn thread: {}", error.what()));
    }
    return worker;
}

void Server::run() {
    ledger_ = AdmissionLedger::make(admission_, &identified_);
    // A release (a connection's end) resumes an accept loop that waits for room.
    ledger_->on_release([this] { boost::asio::post(accept_io_, [this] { on_room(); }); });

    spdlog::info("Starting {} workers", settings_.workers);
    for (std::size_t index = 0; index < settings_.workers; ++index) {
        workers_.push_back(make_worker(index));
    }
    rotation_ = workers_;
    const std::string address = address_.to_string();
    spdlog::info("Starting \"{}{}\" service on {}", service_name_prefix, address, address);
    try {
        accept_thread_ = std::thread([this] {
            auto keep_running = boost::asio::make_work_guard(accept_io_);
            accept_next();
            accept_io_.run();
        });
    } catch (const std::system_error& error) {
        throw core::FatalError(fmt::format("failed to spawn thread: {}", error.what()));
    }

    // The reload's set first: once the stop signals are caught, a SIGHUP reloads.
    if (reload_) {
        reload_signals_.add(SIGHUP);
        wait_for_reload_signal();
    }
    signals_.add(SIGINT);
    signals_.add(SIGHUP);
    signals_.add(SIGTERM);
    signals_.add(SIGQUIT);
    signals_.async_wait(
        [this](const boost::system::error_code& error, int number) { on_signal(error, number); });
    main_io_.run();
}

void Server::on_reload(std::function<void()> reload) {
    assert(!accept_thread_.joinable() && "set before run()");
    reload_ = std::move(reload);
}

void Server::wait_for_reload_signal() {
    reload_signals_.async_wait([this](const boost::system::error_code& error, int) {
        if (error || draining_) {
            return;
        }
        // The loop was busy with the previous reload while these SIGHUPs came: this one reload
        // reads the files after all of them, so the rest of the queue is dropped. (`signals_`
        // still holds SIGHUP, so the handler stays installed in between.)
        boost::system::error_code ignored;
        reload_signals_.remove(SIGHUP, ignored);
        reload_signals_.add(SIGHUP, ignored);
        reload_();
        wait_for_reload_signal();
    });
}

void Server::on_signal(const boost::system::error_code& error, int number) {
    if (error) {
        return;
    }
    switch (number) {
        case SIGINT:
        case SIGQUIT:
            // Immediate stop: requests in progress end with the process.
            spdlog::info("{} received, exiting", number == SIGINT ? "SIGINT" : "SIGQUIT");
            if (settings_.on_stop) {
                settings_.on_stop(false);
            }
            for (auto& worker : workers_) {
                worker->stop_now();
            }
            main_io_.stop();
            return;
        case SIGTERM:
            spdlog::info("SIGTERM received, stopping");
            if (settings_.on_stop) {
                settings_.on_stop(true);
            }
            stop_gracefully();
            break;
        default:  // SIGHUP: a reload when one is set (reload_signals_), else nothing
            break;
    }
    signals_.async_wait([this](const boost::system::error_code& next_error, int next) {
        on_signal(next_error, next);
    });
}

void Server::stop_gracefully() {
    if (draining_) {
        return;
    }
    draining_ = true;
    boost::asio::post(accept_io_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        accept_pause_.cancel();
        accept_io_.stop();
    });
    // A worker whose loop has ended has nothing to drain; each of the others is counted once,
    // when it reports that it stopped or died.
    const auto workers = workers_;
    for (const auto& worker : workers) {
        if (worker->dead()) {
            retire_dead_worker(worker);
        } else if (!worker->ended()) {
            draining_workers_.insert(worker->index());
            worker->stop_gracefully();
        }
    }
    if (draining_workers_.empty()) {
        main_io_.stop();
    }
}

void Server::on_worker_stopped(std::size_t index) {
    if (!draining_) {
        return;  // a worker that dies while serving is noticed by the accept thread
    }
    const auto worker = find_worker(index);
    if (worker == nullptr || !worker->ended()) {
        return;  // a late report of a worker that has been replaced since
    }
    if (worker->dead()) {
        retire_dead_worker(worker);
    } else {
        drained(index);
    }
}

std::shared_ptr<Worker> Server::find_worker(std::size_t index) const {
    const auto found = std::find_if(workers_.begin(), workers_.end(),
                                    [index](auto& worker) { return worker->index() == index; });
    return found == workers_.end() ? nullptr : *found;
}

void Server::retire_dead_worker(const std::shared_ptr<Worker>& worker) {
    spdlog::error("Worker {} failed: {}", worker->index(), worker->failure());
    std::erase(workers_, worker);
    if (draining_) {
        drained(worker->index());
    }
}

void Server::drained(std::size_t index) {
    if (draining_workers_.erase(index) != 0 && draining_workers_.empty()) {
        main_io_.stop();
    }
}

void Server::replace_dead_worker(std::size_t index) {
    const auto dead = find_worker(index);
    if (dead == nullptr) {
        return;  // already accounted for when the drain began
    }
    spdlog::error("Worker has died {}, restarting", index);
    retire_dead_worker(dead);
    if (draining_) {
        return;
    }
    // The smallest index, not below the count of living workers, that no living worker has.
    std::set<std::size_t> taken;
    for (auto& worker : workers_) {
        taken.insert(worker->index());
    }
    std::size_t replacement = workers_.size();
    while (taken.contains(replacement)) {
        ++replacement;
    }
    auto worker = make_worker(replacement);
    workers_.push_back(worker);
    boost::asio::post(accept_io_, [this, worker] {
        rotation_.push_back(worker);
        on_room();
    });
}

// A worker with room, in turn; else any living one. A connection is accepted only once some
// worker had room, but that room can be gone by the time it is accepted: it then waits in a
// worker's queue for a handshake slot, like those accepted a moment earlier, and is not closed.
Worker* Server::pick_worker() {
    Worker* living = nullptr;
    for (std::size_t tried = 0; tried < rotation_.size();) {
        auto& candidate = rotation_[next_worker_ % rotation_.size()];
        if (candidate->dead()) {
            // Dropped from the rotation here; the main thread replaces it.
            const std::size_t index = candidate->index();
            rotation_.erase(rotation_.begin() +
                            static_cast<std::ptrdiff_t>(next_worker_ % rotation_.size()));
            boost::asio::post(main_io_, [this, index] { replace_dead_worker(index); });
            continue;
        }
        ++next_worker_;
        ++tried;
        if (candidate->has_room()) {
            return candidate.get();
        }
        if (living == nullptr) {
            living = candidate.get();
        }
    }
    return living;
}

// A dead worker counts as room: it is only noticed, and replaced, when a connection is handed to
// it.
bool Server::room() const {
    return std::any_of(rotation_.begin(), rotation_.end(),
                       [](auto& worker) { return worker->dead() || worker->has_room(); });
}

// New connections wait in the listen backlog until a claim is released or a worker joins.
void Server::pause_until_room() {
    if (rotation_.empty() && !no_workers_reported_) {
        spdlog::error("No workers");
        no_workers_reported_ = true;
    }
    paused_ = true;
    ledger_->wait_for_release();
    if (room()) {
        // A release came between the look at the workers and the wait: no wake would follow.
        boost::asio::post(accept_io_, [this] { on_room(); });
    }
}

void Server::on_room() {
    if (paused_) {  // else an accept is under way, or the loop is in its pause after an error
        accept_next();
    }
}

void Server::accept_next() {
    if (!acceptor_.is_open()) {
        return;
    }
    if (!room()) {
        pause_until_room();
        return;
    }
    if (paused_) {
        paused_ = false;
        no_workers_reported_ = false;
        spdlog::info("Accepting connections on {} has been resumed", address_.to_string());
    }
    acceptor_.async_accept(peer_,
                           [this](const boost::system::error_code& error, tcp::socket socket) {
                               if (error == boost::asio::error::operation_aborted) {
                                   return;
                               }
                               if (error) {
                                   on_accept_error(error);
                                   return;
                               }
                               on_accepted(std::move(socket));
                               accept_next();
                           });
}

void Server::on_accepted(tcp::socket socket) {
    close_on_exec(socket.native_handle());
    auto claim = ledger_->claim(peer_.address().to_v4().to_uint());
    if (!claim) {
        count_connection_refused(*claim.refused_by());
        report_refused(peer_, *claim.refused_by());
        return;  // closed at once
    }
    Worker* worker = pick_worker();
    if (worker != nullptr) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        worker->hand_over(socket.release(), std::move(claim));
    }
}

void Server::on_accept_error(const boost::system::error_code& error) {
    spdlog::error("Error accepting connection: {}", error.message());
    if (error == boost::asio::error::no_descriptors ||
        error == boost::system::errc::too_many_files_open_in_system) {
        // Connections that nobody can serve would otherwise fill the backlog.
        if (reserve_.drop_one_connection(acceptor_.native_handle())) {
            count_connection_refused(AdmissionRule::descriptor_reserve);
        }
    }
    accept_pause_.expires_after(accept_error_pause);
    accept_pause_.async_wait([this](const boost::system::error_code& wait_error) {
        if (!wait_error) {
            accept_next();
        }
    });
}

void Server::report_refused(const tcp::endpoint& peer, AdmissionRule rule) {
    const bool reserve = rule == AdmissionRule::identified_reserve;
    const RefusalVerdict verdict =
        refusal_line_due(reserve ? RefusalLine::identified_reserve : RefusalLine::address_cap,
                         std::nullopt, core::system_clock().monotonic());
    if (!verdict.log) {
        return;
    }
    if (reserve) {
        const std::size_t capacity = admission_.capacity;
        spdlog::warn(
            "Connections from {} refused: the last {} of {} connections are kept for identified "
            "clients",
            peer.address().to_string(),
            capacity - admission_.limit(AdmissionRule::identified_reserve), capacity);
        return;
    }
    spdlog::warn("Connections from {} refused: at most {} may be open from one address",
                 peer.address().to_string(), admission_.limit(AdmissionRule::address_cap));
}

}  // namespace ostiar::net
