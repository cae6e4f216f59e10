/*
 * Renders the metrics text and checks that webhook counters and the reminder and summary kinds are
 * left out until there is something to tell. Each test renders once before and once after changing
 * the same input, so the change alone accounts for the new lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app/status_metrics.hpp"

namespace ostiar {
namespace {

using namespace ostiar::app;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(NotificationChannelMetrics, WebhookCountersAppearOnlyWithAWebhook) {
    MetricsInput input;
    input.mails = MailTotals{.sent = 4, .failed = 1};
    const std::string without = render_metrics(input);
    EXPECT_THAT(without, Not(HasSubstr("ostiar_webhooks_")));
    input.mails.webhook = true;
    input.mails.webhooks_sent = 7;
    input.mails.webhooks_failed = 2;
    const std::string with = render_metrics(input);
    EXPECT_THAT(with, HasSubstr("# TYPE ostiar_webhooks_sent_total counter\n"
                                "ostiar_webhooks_sent_total 7\n"));
    EXPECT_THAT(with, HasSubstr("# TYPE ostiar_webhooks_failed_total counter\n"
                                "ostiar_webhooks_failed_total 2\n"));
}

TEST(NotificationChannelMetrics, RemindersAndSummariesAreCountedOnceThereAreAny) {
    MetricsInput input;
    EXPECT_THAT(render_metrics(input), Not(HasSubstr("kind=\"reminder\"")));
    // Slots 4 and 5 come out as reminder and daily_summary, so the indices must follow the order
    // of the kinds in the renderer.
    input.notifications.sent[4] = 3;
    input.notifications.sent[5] = 1;
    const std::string text = render_metrics(input);
    EXPECT_THAT(text, HasSubstr("ostiar_notifications_sent_total{kind=\"reminder\"} 3\n"));
    EXPECT_THAT(text, HasSubstr("ostiar_notifications_sent_total{kind=\"daily_summary\"} 1\n"));
}

}  // namespace
}  // namespace ostiar
