/*
 * Judges a certificate's common name against a list of operators, and holds that list so that it
 * can be replaced while others read it: names() hands out a shared, immutable vector, which a
 * later replace() leaves untouched.
 */
#include "console/operator_check.hpp"

#include <algorithm>

namespace ostiar::console {

std::optional<app::ConsoleRefusal> judge_operator(std::optional<std::string_view> common_name,
                                                  const std::vector<std::string>& operators) {
    if (!common_name || common_name->empty()) {
        return app::ConsoleRefusal::not_an_operator;
    }
    // Every DCU's name carries its address after an '@'; no operator name may.
    if (common_name->find('@') != std::string_view::npos) {
        return app::ConsoleRefusal::dcu_certificate;
    }
    // The match is exact, case included: with "desk1" listed, "Desk1" is refused, and an empty
    // list refuses everyone.
    if (std::find(operators.begin(), operators.end(), *common_name) == operators.end()) {
        return app::ConsoleRefusal::not_an_operator;
    }
    return std::nullopt;
}

OperatorList::OperatorList(std::vector<std::string> names)
    : names_(std::make_shared<const std::vector<std::string>>(std::move(names))) {}

void OperatorList::replace(std::vector<std::string> names) {
    // Built before locking, so that readers wait only for the pointer's exchange.
    auto fresh = std::make_shared<const std::vector<std::string>>(std::move(names));
    const std::lock_guard lock(mutex_);
    names_ = std::move(fresh);
}

std::shared_ptr<const std::vector<std::string>> OperatorList::names() const {
    const std::lock_guard lock(mutex_);
    return names_;
}

}  // namespace ostiar::console
