// The info line of one card decision ([log] decisions): fixed keys in a fixed order, each value
// bare or quoted, for journalctl -g and log shippers:
//   card dcu=door-1 uid=04A1B2C3D4E5F6 result=granted reason="group staff" from=10.0.0.5:40312
#pragma once

#include <string>
#include <string_view>

namespace ostiar::app {

// A value as the line holds it: control characters, backslashes and double quotes escaped as
// core::escape_log_text does, then quoted when it is empty or holds a space, a tab, a quote or an
// '=', so that outside text can neither end the line nor pass for another field.
std::string line_value(std::string_view text);

struct DecisionLineFields {
    std::string_view dcu;
    std::string_view uid;
    bool granted = false;
    std::string_view reason;
    std::string_view from;  // "address:port"; empty when unknown
};

std::string decision_line(const DecisionLineFields& fields);

}  // namespace ostiar::app
