// Who the console lets in, once the handshake has proved a certificate of the installation's CA:
// a listed operator's. A DCU's certificate ("<id>@<address>") is refused even when its name
// happens to be listed: a door is never an operator.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/console_refusals.hpp"

namespace ostiar::console {

// None: let in. `common_name`: the certificate's first common name, none when it has none.
std::optional<app::ConsoleRefusal> judge_operator(std::optional<std::string_view> common_name,
                                                  const std::vector<std::string>& operators);

// The operators in force: set at start and by each reload, read by the console's thread.
class OperatorList {
  public:
    explicit OperatorList(std::vector<std::string> names);
    void replace(std::vector<std::string> names);
    std::shared_ptr<const std::vector<std::string>> names() const;

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const std::vector<std::string>> names_;  // guarded by mutex_
};

}  // namespace ostiar::console
