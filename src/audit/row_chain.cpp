#include "audit/row_chain.hpp"

#include <cassert>

#include <openssl/evp.h>

#include <fmt/format.h>

namespace ostiar::audit {

namespace {

void append_u64(std::string& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;  // upper case is not the stored form
}

}  // namespace

std::string encode_row(const RowFields& fields) {
    std::string out;
    for (const ColumnInfo& column : columns) {
        if (column.column == Column::hash) {
            continue;
        }
        const Value& value = fields[column.column];
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            out.push_back('\x01');
            append_u64(out, static_cast<std::uint64_t>(*number));
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            out.push_back('\x02');
            append_u64(out, text->size());
            out += *text;
        } else {
            out.push_back('\x00');
        }
    }
    return out;
}

ChainHash sha256(std::string_view bytes) {
    ChainHash hash{};
    unsigned int length = 0;
    const int ok =
        EVP_Digest(bytes.data(), bytes.size(), hash.data(), &length, EVP_sha256(), nullptr);
    // SHA-256 in the default provider fails only without memory.
    assert(ok == 1 && length == hash.size());
    (void)ok;
    return hash;
}

ChainHash chain_hash(const ChainHash& previous, const RowFields& fields) {
    std::string input(previous.begin(), previous.end());
    input += encode_row(fields);
    return sha256(input);
}

std::string hash_hex(const ChainHash& hash) {
    std::string hex;
    hex.reserve(hash.size() * 2);
    for (std::uint8_t byte : hash) {
        hex += fmt::format("{:02x}", byte);
    }
    return hex;
}

std::optional<ChainHash> parse_hash_hex(std::string_view hex) {
    ChainHash hash{};
    if (hex.size() != hash.size() * 2) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < hash.size(); ++i) {
        const int high = hex_digit(hex[2 * i]);
        const int low = hex_digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        hash[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return hash;
}

void chain_row(RowFields& fields, std::string_view writer, ChainTail& tail) {
    fields[Column::writer] = std::string(writer);
    fields[Column::seq] = tail.seq + 1;
    fields[Column::hash] = Value();
    const ChainHash hash = chain_hash(tail.hash, fields);
    fields[Column::hash] = hash_hex(hash);
    tail = {tail.seq + 1, hash};
}

}  // namespace ostiar::audit
