#include "metric_sample.hpp"

#include <cstdlib>

namespace ostiar::status {

namespace {

// The number `text` holds, if it parses as one.
std::optional<double> number_in(std::string_view text) {
    const std::string value(text);
    char* parsed_end = nullptr;
    const double number = std::strtod(value.c_str(), &parsed_end);
    if (parsed_end == value.c_str()) {
        return std::nullopt;
    }
    return number;
}

// Calls `on_line` with every line of `metrics` that is `name` followed by `next` (' ' before the
// value of a sample without labels, '{' before labels), in the order of the text.
template <typename OnLine>
void lines_of(std::string_view metrics, std::string_view name, char next, OnLine on_line) {
    std::size_t start = 0;
    while (start < metrics.size()) {
        std::size_t end = metrics.find('\n', start);
        if (end == std::string_view::npos) {
            end = metrics.size();
        }
        const std::string_view line = metrics.substr(start, end - start);
        start = end + 1;
        if (line.size() > name.size() && line.substr(0, name.size()) == name &&
            line[name.size()] == next) {
            on_line(line);
        }
    }
}

// The value of an `id="..."` label, unescaped; none when the labels hold no id.
std::optional<std::string> id_label(std::string_view labels) {
    constexpr std::string_view key = "id=\"";
    std::size_t at = 0;
    while ((at = labels.find(key, at)) != std::string_view::npos) {
        if (at == 0 || labels[at - 1] == ',' || labels[at - 1] == '{') {
            break;
        }
        at += key.size();
    }
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string id;
    for (std::size_t i = at + key.size(); i < labels.size(); ++i) {
        if (labels[i] == '"') {
            return id;
        }
        if (labels[i] == '\\' && i + 1 < labels.size()) {
            ++i;
            id += labels[i] == 'n' ? '\n' : labels[i];
        } else {
            id += labels[i];
        }
    }
    return std::nullopt;  // no closing quote
}

}  // namespace

std::optional<double> sample_value(std::string_view metrics, std::string_view name) {
    std::optional<double> found;
    lines_of(metrics, name, ' ', [&](std::string_view line) {
        if (!found) {
            found = number_in(line.substr(name.size() + 1));
        }
    });
    return found;
}

std::vector<std::pair<std::string, double>> samples_by_id(std::string_view metrics,
                                                          std::string_view name) {
    std::vector<std::pair<std::string, double>> found;
    lines_of(metrics, name, '{', [&](std::string_view line) {
        // Label values may hold '}' or ' ': the value follows the last space.
        const std::size_t space = line.rfind(' ');
        if (space == std::string_view::npos || space < name.size()) {
            return;
        }
        const auto number = number_in(line.substr(space + 1));
        if (!number) {
            return;
        }
        if (auto id = id_label(line.substr(name.size(), space - name.size()))) {
            found.emplace_back(std::move(*id), *number);
        }
    });
    return found;
}

}  // namespace ostiar::status
