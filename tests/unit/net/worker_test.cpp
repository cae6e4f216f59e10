#include "net/worker.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

namespace ostiar::net {
namespace {

using namespace std::chrono_literals;

Application answering_application() {
    return [](const HttpRequest&) { return HttpResponse{}; };
}

TEST(Worker, ALoopEndedByAnExceptionReportsADeadWorkerAndWhatEndedIt) {
    const ApplicationFactory factory = []() -> Application {
        throw std::runtime_error("registry unavailable");
    };
    std::promise<std::size_t> stopped;
    const ServerSettings settings;
    Worker worker(3, factory, nullptr, settings, admission_table(settings, 1024),
                  [&stopped](std::size_t index) { stopped.set_value(index); });
    worker.start();

    auto report = stopped.get_future();
    ASSERT_EQ(report.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(report.get(), 3u);
    EXPECT_TRUE(worker.dead());
    EXPECT_TRUE(worker.ended());
    EXPECT_EQ(worker.failure(), "registry unavailable");
}

TEST(Worker, DestroyingARunningWorkerStopsItsLoopFirst) {
    // On the heap and shared with the destroying thread: if the destructor hung, the test would
    // fail without leaving that thread pointing into a finished stack frame.
    struct Shared {
        ApplicationFactory factory = [] { return answering_application(); };
        std::unique_ptr<Worker> worker;
        std::promise<void> destroyed;
    };
    auto shared = std::make_shared<Shared>();
    const ServerSettings settings;
    shared->worker = std::make_unique<Worker>(0, shared->factory, nullptr, settings,
                                              admission_table(settings, 1024), [](std::size_t) {});
    shared->worker->start();
    // A handler that has run shows the loop running; it then has nothing to do.
    auto ran = std::make_shared<std::promise<void>>();
    boost::asio::post(shared->worker->io(), [ran] { ran->set_value(); });
    ASSERT_EQ(ran->get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(shared->worker->ended());

    auto destroyed = shared->destroyed.get_future();
    std::thread([shared] {
        shared->worker.reset();
        shared->destroyed.set_value();
    }).detach();
    EXPECT_EQ(destroyed.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace ostiar::net
