/*
 * Checks how a refused identity and an unreadable query are turned into HTTP responses, down to
 * status, body, content type and log output.
 */
#include "app/responses.hpp"

#include <utility>

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace ostiar {
namespace {

using namespace ostiar::dcu;
using namespace ostiar::app;
using net::HttpResponse;

TEST(Responses, IdentityRefusalsHaveAnEmptyPlainTextBody) {
    for (auto [kind, status] : {std::pair{IdentityRefusalKind::wrong_address, 401u},
                                std::pair{IdentityRefusalKind::unreadable, 500u}}) {
        // The reason text goes in with the refusal, yet the body must stay empty, so the client
        // learns only the status.
        HttpResponse response = refusal_response(IdentityRefusal{kind, "Malformed certificate CN"});
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, "");
        EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
    }
}

TEST(Responses, QueryRejectionLogsThePathAndAnswers400) {
    testing::LogCapture log;
    HttpResponse response = reject_query("/event", QueryError{"missing field `time`"});
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.body, "Query deserialize error: missing field `time`");
    EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
    // The whole list is compared: one debug line naming the path, with the missing field left to
    // the body.
    EXPECT_EQ(log.take(),
              std::vector<testing::LogLine>{testing::debug(
                  "Failed during Query extractor deserialization. Request path: \"/event\"")});
}

}  // namespace
}  // namespace ostiar
