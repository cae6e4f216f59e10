// The questions ostiar-cards answers from the policy: explain, doors and cards. Each prints its
// answer and returns the exit status.
#pragma once

#include <string>

#include "access/local_time.hpp"
#include "site.hpp"

namespace ostiar::cards {

int explain(const Site& site, const std::string& card, const std::string& dcu,
            const access::LocalTime& time);

int doors(const Site& site, const std::string& card);

int cards_of_door(const Site& site, const std::string& dcu, const access::LocalTime& time);

}  // namespace ostiar::cards
