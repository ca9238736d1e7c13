/*
 * Checks how into_response turns each ApiError kind into an HTTP reply: its status, a JSON body of
 * the form {"error": message} sent as application/json, and a Bearer WWW-Authenticate challenge
 * only for unauthorized errors. The second test checks that messages are escaped so the body still
 * parses as JSON.
 */
#include "app/error_response.hpp"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

namespace {

using scheduler::ApiError;

TEST(ErrorResponse, StatusBodyAndChallengeByKind) {
  struct Case {
    ApiError error;
    int status;
    bool challenge;
  };
  // Each kind appears once, so a wrong status or a wrongly added challenge is caught per kind.
  // Only unauthorized, at 401, expects the challenge.
  const Case cases[] = {
      {ApiError::database("fetch session failed: disk I/O error"), 500, false},
      {ApiError::not_found("agent not found: a1"), 404, false},
      {ApiError::validation_failed("name must be non-empty and max 255 chars"), 400, false},
      {ApiError::conflict("agent name already exists"), 409, false},
      {ApiError::unauthorized("missing token"), 401, true},
      {ApiError::forbidden("not your session"), 403, false},
      {ApiError::search_failed("Xapian error: broken"), 500, false},
  };
  for (const auto& c : cases) {
    auto r = scheduler::app::into_response(c.error);
    EXPECT_EQ(r.status, c.status) << c.error.debug();
    EXPECT_EQ(r.headers.find("content-type"), "application/json");
    // The message itself, not the display text.
    EXPECT_EQ(r.body, nlohmann::json({{"error", c.error.message()}}).dump()) << c.error.debug();
    EXPECT_EQ(r.headers.find("www-authenticate").has_value(), c.challenge);
    if (c.challenge) {
      EXPECT_EQ(r.headers.find("www-authenticate"), "Bearer");
    }
  }
}

TEST(ErrorResponse, MessagesAreEscapedAsJson) {
  // An empty message still yields the key with an empty string, not an empty object.
  EXPECT_EQ(scheduler::app::into_response(ApiError::conflict("")).body, R"({"error":""})");
  // Quotes, a newline and an invalid UTF-8 byte must all survive: the body must parse, and the
  // test expects the bad byte replaced by a fixed three-byte sequence.
  auto r = scheduler::app::into_response(ApiError::validation_failed("say \"hi\"\nthen \xff leave"));
  auto parsed = nlohmann::json::parse(r.body);
  EXPECT_EQ(parsed["error"], "say \"hi\"\nthen \xef\xbf\xbd leave");
}

}  // namespace
