// The cost of starting one `mail`-like child while the service holds many connections: times runs
// of `true` through run_child_process, with only the process's own descriptors open and then with
// a number of sockets open as well, and prints per run the wall time and the CPU time of the
// process and its reaped children (the part a busy service pays for). The two cases take turns
// over several rounds, so that a change in the machine's load falls on both; medians are shown.
//
// usage: spawn_cost [--posix-spawn] [descriptors [runs]]   (defaults: 10000 descriptors, 2000
// runs of each case)
//   --posix-spawn   starts children the way that copies and closes every descriptor, to compare
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "supervision/child_process.hpp"
#include "supervision/child_start.hpp"

namespace {

using namespace ostiar::supervision;

constexpr int rounds = 5;

struct Cost {
    double wall_us;
    double cpu_us;
};

double cpu_seconds() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        ::getrusage(who, &usage);
        for (const timeval& time : {usage.ru_utime, usage.ru_stime}) {
            total += static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
        }
    }
    return total;
}

Cost cost_per_run(int runs) {
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
        const auto outcome = run_child_process({"true"}, "", std::chrono::seconds(10));
        if (outcome.exit_status != 0) {
            std::fprintf(stderr, "spawn_cost: `true` did not exit with 0\n");
            std::exit(1);
        }
    }
    const std::chrono::duration<double, std::micro> wall = std::chrono::steady_clock::now() - start;
    return {wall.count() / runs, (cpu_seconds() - cpu_start) * 1e6 / runs};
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

std::vector<int> open_sockets(int count) {
    std::vector<int> sockets;
    sockets.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            std::perror("spawn_cost: socket");
            std::exit(1);
        }
        sockets.push_back(fd);
    }
    return sockets;
}

Cost median(std::vector<Cost> costs) {
    const auto middle = costs.begin() + static_cast<std::ptrdiff_t>(costs.size() / 2);
    std::nth_element(costs.begin(), middle, costs.end(),
                     [](const Cost& a, const Cost& b) { return a.wall_us < b.wall_us; });
    const double wall = middle->wall_us;
    std::nth_element(costs.begin(), middle, costs.end(),
                     [](const Cost& a, const Cost& b) { return a.cpu_us < b.cpu_us; });
    return {wall, middle->cpu_us};
}

}  // namespace

int main(int argc, char** argv) {
    int arg = 1;
    const bool posix_spawn = argc > arg && std::strcmp(argv[arg], "--posix-spawn") == 0;
    arg += posix_spawn ? 1 : 0;
    const int descriptors = argc > arg ? std::atoi(argv[arg]) : 10000;
    const int runs = argc > arg + 1 ? std::atoi(argv[arg + 1]) : 2000;
    if (descriptors < 0 || runs < rounds) {
        std::fprintf(stderr, "usage: spawn_cost [--posix-spawn] [descriptors [runs]]\n");
        return 2;
    }
    // As the service does at its start.
    reserve_spawn_descriptors();
    if (posix_spawn) {
        set_start_method(StartMethod::posix_spawn);
    }
    raise_open_file_limit(descriptors);

    // Warms the page cache and the dynamic loader's paths for `true`.
    cost_per_run(50);
    std::vector<Cost> few;
    std::vector<Cost> many;
    for (int round = 0; round < rounds; ++round) {
        few.push_back(cost_per_run(runs / rounds));
        const std::vector<int> sockets = open_sockets(descriptors);
        many.push_back(cost_per_run(runs / rounds));
        for (const int fd : sockets) {
            ::close(fd);
        }
    }
    std::printf("start: %s, %d runs of each case\n", posix_spawn ? "posix_spawn" : "default",
                runs / rounds * rounds);
    for (const auto& [count, costs] : {std::pair{0, few}, std::pair{descriptors, many}}) {
        const Cost cost = median(costs);
        std::printf("%6d sockets open: %8.1f us wall, %8.1f us CPU per run\n", count, cost.wall_us,
                    cost.cpu_us);
    }
    return 0;
}
