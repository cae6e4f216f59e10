/*
 * Turns one fetch and parse of the DCU list into a health verdict: a list that parses gives 0
 * whatever state its DCUs are in, and a standard exception on the way gives 2.
 */
#include "alive.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "dcu_table.hpp"
#include "status_client.hpp"

namespace ostiar::status {

AliveResult check_alive(const std::string& socket) {
    try {
        const std::vector<DcuRow> dcus = parse_dcus(fetch(socket, "/dcus"));
        const auto up = std::count_if(dcus.begin(), dcus.end(),
                                      [](const DcuRow& dcu) { return dcu.state == "Up"; });
        return {0, fmt::format("alive - {} DCUs, {} up", dcus.size(), up)};
    } catch (const std::exception& error) {
        return {2, fmt::format("not alive - {}", error.what())};
    }
}

}  // namespace ostiar::status
