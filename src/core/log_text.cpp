#include "core/log_text.hpp"

#include <cstdint>

#include "core/utf8.hpp"

namespace ostiar::core {

namespace {

// Code points written as escapes although they are valid UTF-8: C0 and C1 controls, DEL, and the
// two separators that some viewers treat as a line break. A tab stays: it ends neither a line nor
// a quoted field, and the access log has always shown it.
bool is_escaped_code_point(std::uint32_t code) {
    return (code < 0x20 && code != '\t') || (code >= 0x7F && code <= 0x9F) || code == 0x2028 ||
           code == 0x2029;
}

void append_byte_escape(std::string& out, unsigned char byte) {
    constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
}

// The size of the character at text[i] when it stays as it is; 0 when it is escaped.
std::size_t plain_length(std::string_view text, std::size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte >= 0x20 && byte < 0x7F) || byte == '\t') {
        return byte == '\\' || byte == '"' ? 0 : 1;
    }
    std::size_t length = 1;
    const auto code = decode_utf8(text, i, length);
    return code && !is_escaped_code_point(*code) ? length : 0;
}

}  // namespace

bool is_plain_log_text(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = plain_length(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string escape_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t length = plain_length(text, i); length != 0) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        const char c = text[i];
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(c);
            ++i;
            continue;
        }
        // A control or separator escapes every byte of its encoding; an invalid byte itself.
        std::size_t length = 1;
        decode_utf8(text, i, length);
        for (std::size_t k = 0; k < length; ++k) {
            append_byte_escape(out, static_cast<unsigned char>(text[i + k]));
        }
        i += length;
    }
    return out;
}

}  // namespace ostiar::core
