// ostiar-dcu: acts as a DCU towards the service, one request at a time, for commissioning.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "options.hpp"
#include "single_request.hpp"

int main(int argc, char** argv) {
    using namespace ostiar::dcusim;
    // A closed socket or output pipe must show up as an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    try {
        options = parse_options(args);
    } catch (const UsageError& error) {
        fmt::print(stderr, "ostiar-dcu: {}\nTry 'ostiar-dcu --help'.\n", error.what());
        return 2;
    }
    try {
        switch (options.command) {
            case Command::help:
                fmt::print("{}", usage_text());
                return 0;
            default:
                return run_single(options);
        }
    } catch (const std::exception& error) {
        fmt::print(stderr, "ostiar-dcu: {}\n", error.what());
        return 1;
    }
}
