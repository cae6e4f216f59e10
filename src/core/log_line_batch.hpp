// Log lines laid end to end in one buffer: once the buffers have grown, a burst of lines costs no
// allocation per line, and the writer hands whole runs of them to the kernel.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostiar::core {

class LogLineBatch {
  public:
    void append(std::string_view line) {
        text_.append(line);
        ends_.push_back(text_.size());
    }

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    // Bytes of all lines together.
    std::size_t bytes() const { return text_.size(); }

    std::string_view line(std::size_t index) const {
        const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
        return std::string_view(text_).substr(begin, ends_[index] - begin);
    }

    // Keeps the buffers for the next lines, unless a long stall made them large.
    void clear() {
        constexpr std::size_t kKeptCapacity = 1 << 20;
        if (text_.capacity() > kKeptCapacity) {
            std::string().swap(text_);
            std::vector<std::size_t>().swap(ends_);
        }
        text_.clear();
        ends_.clear();
    }

    void swap(LogLineBatch& other) noexcept {
        text_.swap(other.text_);
        ends_.swap(other.ends_);
    }

  private:
    std::string text_;
    std::vector<std::size_t> ends_;  // end offset of each line in text_
};

}  // namespace ostiar::core
