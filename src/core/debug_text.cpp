/*
 * Quotes text by decoding it one UTF-8 character at a time and writing either the character or an
 * escape. Both public functions go through append_quoted, a template so that a std::string and
 * fmt's memory buffer share one set of rules. Text that `plain` accepts is copied in one piece.
 * The rest passes a chain of tests whose order matters: the short escapes come before the range
 * tables, which also cover tab, line ends and NUL.
 */
#include "core/debug_text.hpp"

#include "core/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace ostiar::core {

namespace {

// Both ends belong to the range, so a single character is written with the same value twice.
struct Range {
    std::uint32_t first;
    std::uint32_t last;
};

// Marks that combine with the character before them: shown escaped so that a quote cannot be
// visually hidden behind one.
constexpr Range combining_marks[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200C, 0x200C},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
};

// Control, format, separator and private-use characters, and spaces other than U+0020.
constexpr Range invisible[] = {
    {0x0000, 0x001F}, {0x007F, 0x00A0}, {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},
    {0x2028, 0x202F}, {0x205F, 0x206F}, {0x3000, 0x3000},   {0xD800, 0xF8FF},    {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
};

template <std::size_t N>
bool in(const Range (&ranges)[N], std::uint32_t code) {
    for (const Range& range : ranges) {
        if (code >= range.first && code <= range.last) {
            return true;
        }
    }
    return false;
}

// Nothing to escape: printable ASCII other than the quote characters and the backslash.
bool plain(std::string_view text) {
    // A byte from 0x80 up is refused whether char is signed (it is negative, below 0x20) or
    // unsigned (it is above 0x7f), so non-ASCII text takes the decoding path.
    for (const char c : text) {
        if (c < 0x20 || c >= 0x7f || c == '\\' || c == '"' || c == '\'') {
            return false;
        }
    }
    return true;
}

template <typename Out>
void append_quoted(Out& out, std::string_view text) {
    // A pair of pointers is a form of append that both output types accept.
    const auto append = [&out](std::string_view piece) {
        out.append(piece.data(), piece.data() + piece.size());
    };
    out.push_back('"');
    if (plain(text)) {  // the usual case: an id or a card number
        append(text);
        out.push_back('"');
        return;
    }
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        auto code = decode_utf8(text, i, length);
        if (!code) {
            // The cast makes the byte a number from 0 to 255: 0xff is written as \x{ff}, not as a
            // negative value.
            fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}",
                           static_cast<std::uint8_t>(text[i]));
        } else if (*code == '\t') {
            append("\\t");
        } else if (*code == '\r') {
            append("\\r");
        } else if (*code == '\n') {
            append("\\n");
        } else if (*code == 0) {
            append("\\0");
        } else if (*code == '\\' || *code == '"' || *code == '\'') {
            out.push_back('\\');
            out.push_back(static_cast<char>(*code));
        } else if (in(invisible, *code) || in(combining_marks, *code)) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", *code);
        } else {
            append(text.substr(i, length));
        }
        i += length;
    }
    out.push_back('"');
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out;
    // Room for the text and its two quotes; escapes make the string grow beyond it.
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

void append_debug_quoted(fmt::memory_buffer& out, std::string_view text) {
    append_quoted(out, text);
}

}  // namespace ostiar::core
