// The error lines that name the notifications given up. A long line would be cut by the log
// daemon (rsyslog keeps 8 KiB of one), so a list that does not fit in one short line is told as
// its count first, then the names in lines of at most about not_sent_line_bytes each.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ostiar::supervision {

inline constexpr std::size_t not_sent_line_bytes = 1024;

// None for no names; "2 notifications not sent: door-1, door-2"; or
// "2592 notifications not sent; their names follow in 29 lines" and
// "notifications not sent (1 of 29): door-1, door-2, ...". A name longer than a line is given
// whole, on a line of its own.
std::vector<std::string> not_sent_lines(const std::vector<std::string>& ids);

}  // namespace ostiar::supervision
