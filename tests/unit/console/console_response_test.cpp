/*
 * Checks how the console answers an HTTP request, which headers go with the answer, and whether
 * the embedded pages and script keep to the policy those headers set. answer_request hands path
 * and query to an application callback and turns what it returns or throws into a response. The
 * tests pass in small callbacks of their own, so no connection is needed.
 */
#include "console/console_response.hpp"

#include <regex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "console/embedded_files.hpp"

namespace ostiar {
namespace {

namespace http = boost::beast::http;

TEST(ConsoleResponse, EveryAnswerCarriesTheBrowserLimits) {
    const console::ConsoleApplication application = [](std::string_view path,
                                                       std::string_view query) {
        if (path == "/boom") {
            throw std::runtime_error("broken");
        }
        return console::ConsoleAnswer{200, std::string(path) + "?" + std::string(query)};
    };
    // One target has a query, one has none and one makes the callback throw, so the headers must
    // be there on the error path too.
    for (const char* target : {"/doors?state=Down", "/missing", "/boom"}) {
        const auto response = console::answer_request(application, http::verb::get, target);
        // Spelled out in full, so that a change to the policy constant fails here and has to be
        // made on purpose.
        EXPECT_EQ(response["Content-Security-Policy"],
                  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                  "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action "
                  "'self'")
            << target;
        EXPECT_EQ(response["X-Content-Type-Options"], "nosniff") << target;
        EXPECT_EQ(response["X-Frame-Options"], "DENY") << target;
        EXPECT_EQ(response[http::field::cache_control], "no-store") << target;
        // The connection is to close after each answer.
        EXPECT_FALSE(response.keep_alive()) << target;
    }
    // The callback puts the question mark back itself, so the path and the query must both arrive
    // without it.
    EXPECT_EQ(console::answer_request(application, http::verb::get, "/doors?state=Down").body(),
              "/doors?state=Down");
    EXPECT_EQ(console::answer_request(application, http::verb::get, "/boom").result_int(), 500u);
}

TEST(ConsoleResponse, AnythingButGetIsRefused) {
    // The status alone would not show whether the application ran before the refusal; this flag
    // does.
    bool asked = false;
    const console::ConsoleApplication application = [&](std::string_view, std::string_view) {
        asked = true;
        return console::ConsoleAnswer{200, "changed"};
    };
    // HEAD is refused like the rest, although servers commonly answer it wherever they answer GET.
    for (const http::verb method : {http::verb::post, http::verb::put, http::verb::delete_,
                                    http::verb::head, http::verb::options, http::verb::patch}) {
        const auto response = console::answer_request(application, method, "/api/doors");
        EXPECT_EQ(response.result_int(), 405u) << http::to_string(method);
        EXPECT_EQ(response[http::field::allow], "GET") << http::to_string(method);
        EXPECT_EQ(response["Content-Security-Policy"], console::content_security_policy);
    }
    EXPECT_FALSE(asked);
}

TEST(ConsoleResponse, ADownloadIsAnAttachment) {
    // The fourth member, a file name, is what makes the answer an attachment.
    const auto response = console::console_response(
        {200, "a,b\r\n", "text/csv; charset=utf-8", std::string_view("ostiar-audit.csv")});
    EXPECT_EQ(response[http::field::content_disposition],
              "attachment; filename=\"ostiar-audit.csv\"");
    EXPECT_EQ(response[http::field::content_type], "text/csv; charset=utf-8");
}

// The policy forbids inline script and style: a page that had any would break in the browser.
TEST(ConsoleAssets, PagesLoadOnlyTheirOwnScriptAndStyle) {
    // The lookahead skips a script tag that has a src attribute, so a match is a tag with its code
    // inline.
    const std::regex inline_script(R"(<script(?![^>]*\ssrc=)[^>]*>)", std::regex::icase);
    // Matches a blank, then a name beginning with on, then an equals sign, as in an onclick
    // attribute.
    const std::regex inline_handler(R"(\son[a-z]+\s*=)", std::regex::icase);
    const std::regex style_attribute(R"(\sstyle\s*=|<style)", std::regex::icase);
    // Matches a source that starts with two slashes, with or without a scheme. A path on the same
    // host, such as /console.js, has one slash and passes.
    const std::regex foreign_source(R"((src|href)\s*=\s*"(https?:)?//)", std::regex::icase);
    std::size_t pages = 0;
    for (const console::EmbeddedFile& file : console::embedded_files()) {
        if (!file.name.ends_with(".html")) {
            continue;
        }
        ++pages;
        // std::regex_search has no overload for a string_view, hence the copy.
        const std::string text(file.bytes);
        EXPECT_FALSE(std::regex_search(text, inline_script)) << file.name;
        EXPECT_FALSE(std::regex_search(text, inline_handler)) << file.name;
        EXPECT_FALSE(std::regex_search(text, style_attribute)) << file.name;
        EXPECT_FALSE(std::regex_search(text, foreign_source)) << file.name;
        EXPECT_NE(text.find("<script src=\"/console.js\""), std::string::npos) << file.name;
        EXPECT_NE(text.find("href=\"/console.css\""), std::string::npos) << file.name;
    }
    // Without a count the test would pass if no page were embedded at all. Adding or removing a
    // page means changing this number.
    EXPECT_EQ(pages, 4u);
}

// The script never turns data into markup.
TEST(ConsoleAssets, TheScriptWritesNoMarkup) {
    for (const console::EmbeddedFile& file : console::embedded_files()) {
        if (!file.name.ends_with(".js")) {
            continue;
        }
        const std::string text(file.bytes);
        // Each of these parses text as HTML or runs it as code. The search is plain text, so even
        // a mention in a script's comment fails the test.
        for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                                 "eval(", "new Function"}) {
            EXPECT_EQ(text.find(sink), std::string::npos) << file.name << ": " << sink;
        }
    }
}

}  // namespace
}  // namespace ostiar
