// The cost of starting one `mail`-like child while the service holds many connections: opens
// sockets up to a count, then times runs of `true` through run_child_process and prints the mean
// time of one run, first with only the process's own descriptors open and then with the sockets.
//
// usage: spawn_cost [descriptors [runs]]    (defaults: 10000 descriptors, 2000 runs)
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "supervision/child_process.hpp"

namespace {

using ostiar::supervision::run_child_process;

double microseconds_per_run(int runs) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
        const auto outcome = run_child_process({"true"}, "", std::chrono::seconds(10));
        if (outcome.exit_status != 0) {
            std::fprintf(stderr, "spawn_cost: `true` did not exit with 0\n");
            std::exit(1);
        }
    }
    const std::chrono::duration<double, std::micro> elapsed =
        std::chrono::steady_clock::now() - start;
    return elapsed.count() / runs;
}

// Room for the sockets and the pipes of a run.
void raise_open_file_limit(int descriptors) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(descriptors) + 64;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int descriptors = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 2000;
    if (descriptors < 0 || runs <= 0) {
        std::fprintf(stderr, "usage: spawn_cost [descriptors [runs]]\n");
        return 2;
    }

    // Warms the page cache and the dynamic loader's paths for `true`.
    microseconds_per_run(std::min(runs, 50));
    std::printf("%6d descriptors open: %8.1f us per run (%d runs)\n", 0, microseconds_per_run(runs),
                runs);

    raise_open_file_limit(descriptors);
    std::vector<int> sockets;
    sockets.reserve(static_cast<std::size_t>(descriptors));
    for (int i = 0; i < descriptors; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            std::perror("spawn_cost: socket");
            return 1;
        }
        sockets.push_back(fd);
    }
    std::printf("%6d descriptors open: %8.1f us per run (%d runs)\n", descriptors,
                microseconds_per_run(runs), runs);
    for (const int fd : sockets) {
        ::close(fd);
    }
    return 0;
}
