// The JSON document the webhook command reads on its standard input: one per notification mail,
// with the same facts in fields a script can pick (jq '.dcus[].id'). The fields are described in
// ostiar.conf(5), under webhook_command.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "supervision/notification_mail.hpp"

namespace ostiar::supervision {

// "2026-03-05T10:00:05Z"
std::string utc_text(core::UtcTime time);

// What a mail is about as a whole: "daily_summary", "startup", "change", "reminder" or
// "message", the first that any of its entries is, in that order.
std::string_view mail_kind_name(const Mail& mail);

// One line of JSON (no line feed), its keys in a fixed order.
std::string webhook_document(const Mail& mail, std::string_view host, core::UtcTime sent_at);

}  // namespace ostiar::supervision
