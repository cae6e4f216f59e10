// The cost of starting one `mail`-like child while the service holds many connections, for two
// ways of starting it: times runs of `true` with 0, 1,000 and 10,000 sockets open and prints a
// table of the median wall time and CPU time of one run (the process, its reaped children and, for
// the helper, the helper's own). The socket counts take turns over several rounds, and the designs
// take turns within each, so that a change in the machine's load falls on all of them.
//
//   (b) helper  a process forked before any socket exists runs each child on its own small
//               descriptor table; the service pays the round trip over a socket pair plus the start
//   (c) spawn   the service's own start (run_child_process: posix_spawn, closing every descriptor
//               above the standard streams in the child)
//
// A third, clone() on the service's descriptor table, was measured beside these and removed: see
// README.md.
//
// usage: spawn_cost [runs]   (default 1000 runs of each design at each count)
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "supervision/child_process.hpp"

namespace {

using namespace ostiar::supervision;

constexpr int rounds = 5;
constexpr std::array socket_counts{0, 1000, 10000};
constexpr std::chrono::seconds time_limit(10);

// A helper process as the service would fork it at its start: it receives the arguments of one
// run over a socket pair, runs it, and answers with the exit status. The body
// is empty here, as the body of `true`.
class Helper {
  public:
    Helper() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
            std::perror("spawn_cost: socketpair");
            std::exit(1);
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            std::perror("spawn_cost: fork");
            std::exit(1);
        }
        if (pid_ == 0) {
            ::close(ends[0]);
            serve(ends[1]);
        }
        ::close(ends[1]);
        socket_ = ends[0];
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper() {
        ::close(socket_);
        ::waitpid(pid_, nullptr, 0);
    }

    int run(const std::string& program) {
        if (::send(socket_, program.data(), program.size(), 0) < 0) {
            std::perror("spawn_cost: send");
            std::exit(1);
        }
        std::int32_t status = -1;
        if (::recv(socket_, &status, sizeof status, 0) != sizeof status) {
            std::fprintf(stderr, "spawn_cost: the helper did not answer\n");
            std::exit(1);
        }
        return status;
    }

    // The helper's CPU time so far, its reaped children included, in microseconds.
    double cpu_us() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        // state is field 3; utime, stime, cutime and cstime are fields 14 to 17.
        for (int number = 3; number <= 17 && fields >> field; ++number) {
            if (number >= 14) {
                ticks += std::stod(field);
            }
        }
        return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

  private:
    [[noreturn]] static void serve(int socket) {
        char buffer[4096];
        while (true) {
            const ssize_t size = ::recv(socket, buffer, sizeof buffer, 0);
            if (size <= 0) {
                ::_exit(0);
            }
            const auto outcome = run_child_process(
                {std::string(buffer, static_cast<std::size_t>(size))}, "", time_limit);
            const std::int32_t status = outcome.exit_status.value_or(-1);
            if (::send(socket, &status, sizeof status, 0) != sizeof status) {
                ::_exit(1);
            }
        }
    }

    pid_t pid_ = -1;
    int socket_ = -1;
};

enum class Design { helper, spawn };
constexpr std::array designs{Design::helper, Design::spawn};

const char* design_name(Design design) {
    switch (design) {
        case Design::helper:
            return "(b) helper + posix_spawn";
        case Design::spawn:
            return "(c) posix_spawn + closefrom";
    }
    return "";
}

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

void expect_success(bool succeeded) {
    if (!succeeded) {
        std::fprintf(stderr, "spawn_cost: `true` did not exit with 0\n");
        std::exit(1);
    }
}

// Runs the design `runs` times; adds the wall time of each run to `walls` and returns the CPU time
// of one run on average.
double cpu_per_run(Design design, Helper& helper, int runs, std::vector<double>& walls) {
    const double helper_start = design == Design::helper ? helper.cpu_us() : 0;
    const double cpu_start = cpu_seconds();
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (design == Design::helper) {
            expect_success(helper.run("true") == 0);
        } else {
            expect_success(run_child_process({"true"}, "", time_limit).exit_status == 0);
        }
        walls.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    const double helper_cpu = design == Design::helper ? helper.cpu_us() - helper_start : 0;
    return ((cpu_seconds() - cpu_start) * 1e6 + helper_cpu) / runs;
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

double median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (argc > 2 || runs < rounds) {
        std::fprintf(stderr, "usage: spawn_cost [runs]\n");
        return 2;
    }
    // Before any connection, as the service would fork it.
    Helper helper;
    raise_open_file_limit(socket_counts.back());

    // Per socket count and design: the wall time of every run, and the CPU time of one run in
    // each round.
    struct Samples {
        std::vector<double> walls;
        std::vector<double> cpus;
    };
    std::vector<std::array<Samples, designs.size()>> samples(socket_counts.size());
    // Warms the page cache and the dynamic loader's paths for `true`.
    for (const Design design : designs) {
        std::vector<double> ignored;
        cpu_per_run(design, helper, 50, ignored);
    }
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t count = 0; count < socket_counts.size(); ++count) {
            const std::vector<int> sockets = open_sockets(socket_counts[count]);
            for (std::size_t turn = 0; turn < designs.size(); ++turn) {
                const std::size_t design =
                    (turn + static_cast<std::size_t>(round)) % designs.size();
                Samples& cell = samples[count][design];
                cell.cpus.push_back(
                    cpu_per_run(designs[design], helper, runs / rounds, cell.walls));
            }
            for (const int fd : sockets) {
                ::close(fd);
            }
        }
    }

    std::printf("%d runs of `true` per cell in %d rounds; us per run: median wall (median CPU)\n",
                runs / rounds * rounds, rounds);
    std::printf("%-28s", "sockets open:");
    for (const int count : socket_counts) {
        std::printf("%15d", count);
    }
    std::printf("\n");
    for (std::size_t design = 0; design < designs.size(); ++design) {
        std::printf("%-28s", design_name(designs[design]));
        for (std::size_t count = 0; count < socket_counts.size(); ++count) {
            const Samples& cell = samples[count][design];
            std::printf("%7.0f (%5.0f)", median(cell.walls), median(cell.cpus));
        }
        std::printf("\n");
    }
    return 0;
}
