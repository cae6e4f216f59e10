/*
 * Runs escape_log_text, the LogText formatter and is_plain_log_text over one table of inputs and
 * checks that the three agree. Line breaks, other control characters and broken UTF-8 are expected
 * as lowercase hex escapes, quotes and backslashes with a backslash in front, while tabs and valid
 * non-ASCII letters pass unchanged.
 */
#include "core/log_text.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include <fmt/format.h>

namespace ostiar {
namespace {

using namespace ostiar::core;
using namespace std::string_literals;

struct Escape {
    std::string name;
    // Being a std::string, it can hold the NUL row, whose s suffix keeps the bytes after the zero.
    std::string text;
    std::string logged;
};

// GoogleTest picks this up by argument-dependent lookup and prints the row name instead of raw
// control bytes.
void PrintTo(const Escape& c, std::ostream* out) {
    *out << c.name;
}

class LogTextEscape : public ::testing::TestWithParam<Escape> {};

TEST_P(LogTextEscape, KeepsOneLineAndEveryQuotedField) {
    const Escape& c = GetParam();
    EXPECT_EQ(escape_log_text(c.text), c.logged);
    EXPECT_EQ(fmt::format("[{}]", LogText{c.text}), "[" + c.logged + "]");
    // A text is plain exactly when escaping leaves it alone, so the rows need no separate flag.
    EXPECT_EQ(is_plain_log_text(c.text), c.text == c.logged);
}

// Some literals are split before a b, because a hex escape takes in all the hex digits that follow
// it and would swallow the letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogTextEscape,
    ::testing::Values(Escape{"plain id", "door-1", "door-1"}, Escape{"empty", "", ""},
                      Escape{"printable ASCII with spaces", "Door 1 (hall) & 'x'",
                             "Door 1 (hall) & 'x'"},
                      Escape{"valid non-ASCII UTF-8", "T\xC3\xBCr \xE2\x82\xAC \xF0\x9F\x9A\xAA",
                             "T\xC3\xBCr \xE2\x82\xAC \xF0\x9F\x9A\xAA"},
                      Escape{"line feed and carriage return", "a\r\nb", "a\\x0d\\x0ab"},
                      Escape{"NUL", "a\0b"s, "a\\x00b"}, Escape{"tab stays", "a\tb", "a\tb"},
                      Escape{"DEL and escape", "\x7F\x1B[31m", "\\x7f\\x1b[31m"},
                      Escape{"double quote", "a\"b", "a\\\"b"},
                      Escape{"backslash", "a\\x0a", "a\\\\x0a"},
                      Escape{"C1 control NEL",
                             "a\xC2\x85"
                             "b",
                             "a\\xc2\\x85b"},
                      Escape{"line separator",
                             "a\xE2\x80\xA8"
                             "b",
                             "a\\xe2\\x80\\xa8b"},
                      Escape{"lone high bytes", "\x80\xFF", "\\x80\\xff"},
                      Escape{"truncated sequence at the end", "ok\xC3", "ok\\xc3"},
                      Escape{"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
                      Escape{"encoded surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
                      Escape{"forged record after a line break",
                             "x@127.0.0.1\n<14>Jan  1 00:00:00 ostiar[0]: DCU door-3 is UP",
                             "x@127.0.0.1\\x0a<14>Jan  1 00:00:00 ostiar[0]: DCU door-3 is UP"}),
    [](const auto& test) {
        // GoogleTest allows letters, digits and underscores here, so "plain id" becomes
        // "plain_id". Row names must still differ after that.
        std::string name = test.param.name;
        for (char& ch : name) {
            // isalnum is undefined for negative values, which a plain char can have.
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

}  // namespace
}  // namespace ostiar
