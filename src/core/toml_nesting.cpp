#include "core/toml_nesting.hpp"

#include <vector>

namespace ostiar::core {

namespace {

// A lexer that knows just enough TOML to tell keys, strings, comments and containers apart. It
// never recurses and always moves forward, so any text of any size is measured safely. When the
// text is not valid TOML it goes on as best it can: it may over-count, never under-count, what
// the reader would have nested before it stopped at the fault.
class NestingScanner {
  public:
    NestingScanner(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

    std::optional<TextPosition> run() {
        while (!exceeded_) {
            skip_blank(true);
            if (at_end()) {
                break;
            }
            const std::size_t start = i_;
            if (peek() == '[') {
                read_header();
            } else {
                read_key_value();
            }
            if (i_ == start) {
                ++i_;  // something no rule takes: step over it
            }
        }
        if (!exceeded_) {
            return std::nullopt;
        }
        return position_of(*exceeded_);
    }

  private:
    enum class Kind { array, table };
    struct Open {
        Kind kind;
        std::size_t depth;  // of the container itself
    };
    enum class State { value, key, after };

    bool at_end() const { return i_ >= text_.size(); }
    char peek(std::size_t ahead = 0) const {
        return i_ + ahead < text_.size() ? text_[i_ + ahead] : '\0';
    }
    bool starts_with(std::string_view token) const { return text_.substr(i_).starts_with(token); }

    // A node at `depth` levels below the document; remembers where the first one too deep is.
    bool admit(std::size_t depth) {
        if (depth > limit_ && !exceeded_) {
            exceeded_ = i_;
        }
        return !exceeded_;
    }

    // Spaces, tabs and carriage returns; with newlines also line feeds and comments.
    void skip_blank(bool newlines) {
        while (!at_end()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else if (c == '#') {
                while (!at_end() && peek() != '\n') {
                    ++i_;
                }
            } else if (c == '\n' && newlines) {
                ++i_;
            } else {
                return;
            }
        }
    }

    void skip_string() {
        const char quote = peek();
        const bool escapes = quote == '"';
        const std::string_view triple = escapes ? "\"\"\"" : "'''";
        if (starts_with(triple)) {
            i_ += 3;
            while (!at_end()) {
                if (escapes && peek() == '\\') {
                    i_ += 2;
                } else if (starts_with(triple)) {
                    i_ += 3;
                    // Up to two quotes just before the closing three belong to the content.
                    for (int extra = 0; extra < 2 && peek() == quote; ++extra) {
                        ++i_;
                    }
                    return;
                } else {
                    ++i_;
                }
            }
            return;
        }
        ++i_;
        while (!at_end() && peek() != '\n') {
            const char c = peek();
            if (escapes && c == '\\') {
                i_ += 2;
            } else {
                ++i_;
                if (c == quote) {
                    return;
                }
            }
        }
    }

    static bool ends_key_part(char c) {
        switch (c) {
            case ' ':
            case '\t':
            case '\r':
            case '\n':
            case '.':
            case '=':
            case '[':
            case ']':
            case '{':
            case '}':
            case ',':
            case '#':
            case '"':
            case '\'':
                return true;
            default:
                return false;
        }
    }

    // A (dotted) key below a node at `depth`: the depth of the node it names. Stops before `=`,
    // `]` or anything else that cannot be part of a key.
    std::size_t read_key(std::size_t depth) {
        while (!at_end() && !exceeded_) {
            skip_blank(false);
            const char c = peek();
            if (c == '.') {
                ++i_;
                continue;
            }
            if (at_end() || (ends_key_part(c) && c != '"' && c != '\'')) {
                break;
            }
            admit(++depth);
            if (c == '"' || c == '\'') {
                skip_string();
            } else {
                while (!at_end() && !ends_key_part(peek())) {
                    ++i_;
                }
            }
        }
        return depth;
    }

    // [a.b.c] or [[a.b.c]] (whose tables sit one level lower, in an array): the keys after it
    // sit below the table it names.
    void read_header() {
        ++i_;
        const bool array = peek() == '[';
        if (array) {
            ++i_;
        }
        section_depth_ = read_key(array ? 1 : 0);
        while (peek() == ']') {
            ++i_;
        }
    }

    void read_key_value() {
        const std::size_t depth = read_key(section_depth_);
        if (peek() != '=' || exceeded_) {
            return;
        }
        ++i_;
        read_value(depth);
    }

    // One value at `depth`, with every array and inline table inside it.
    void read_value(std::size_t depth) {
        std::vector<Open> open;
        State state = State::value;
        while (!exceeded_) {
            skip_blank(!open.empty());
            if (at_end()) {
                return;
            }
            const char c = peek();
            switch (state) {
                case State::value:
                    if (c == '[' || c == '{') {
                        ++i_;
                        open.push_back({c == '[' ? Kind::array : Kind::table, depth});
                        if (c == '[') {
                            admit(++depth);  // its elements
                        } else {
                            state = State::key;
                        }
                    } else if (c == '"' || c == '\'') {
                        skip_string();
                        state = State::after;
                    } else {
                        // A number, boolean or date (a space may sit inside a date), or nothing.
                        while (!at_end() && peek() != ',' && peek() != ']' && peek() != '}' &&
                               peek() != '\n' && peek() != '#') {
                            ++i_;
                        }
                        state = State::after;
                    }
                    break;
                case State::key: {
                    if (c == '}') {
                        state = State::after;
                        break;
                    }
                    depth = read_key(open.back().depth);
                    if (peek() == '=') {
                        ++i_;
                        state = State::value;
                    } else {
                        state = State::after;
                    }
                    break;
                }
                case State::after:
                    if (open.empty()) {
                        return;
                    }
                    ++i_;
                    if (c == ',') {
                        if (open.back().kind == Kind::array) {
                            depth = open.back().depth + 1;
                            state = State::value;
                        } else {
                            state = State::key;
                        }
                    } else if (c == ']' || c == '}') {
                        open.pop_back();
                    }
                    break;
            }
        }
    }

    TextPosition position_of(std::size_t offset) const {
        TextPosition position;
        for (std::size_t k = 0; k < offset && k < text_.size(); ++k) {
            if (text_[k] == '\n') {
                ++position.line;
                position.column = 1;
            } else {
                ++position.column;
            }
        }
        return position;
    }

    std::string_view text_;
    std::size_t limit_;
    std::size_t i_ = 0;
    std::size_t section_depth_ = 0;
    std::optional<std::size_t> exceeded_;
};

}  // namespace

std::optional<TextPosition> find_excess_nesting(std::string_view text, std::size_t limit) {
    return NestingScanner(text, limit).run();
}

}  // namespace ostiar::core
