#include <string>

#include <gtest/gtest.h>

#include "app/console_refusals.hpp"
#include "app/status_metrics.hpp"

namespace ostiar {
namespace {

// A service without a console shows no series of it; with one, every reason, zeros included.
TEST(ConsoleMetrics, RefusalsAppearOnlyWithAConsole) {
    app::MetricsInput input;
    EXPECT_EQ(app::render_metrics(input).find("ostiar_console"), std::string::npos);
    input.console_refusals = app::ConsoleRefusalCounts{4, 0, 2};
    const std::string text = app::render_metrics(input);
    for (const char* sample : {"\nostiar_console_refused_total{reason=\"handshake\"} 4\n",
                               "\nostiar_console_refused_total{reason=\"dcu_certificate\"} 0\n",
                               "\nostiar_console_refused_total{reason=\"not_an_operator\"} 2\n",
                               "\n# TYPE ostiar_console_refused_total counter\n"}) {
        EXPECT_NE(text.find(sample), std::string::npos) << sample;
    }
}

}  // namespace
}  // namespace ostiar
