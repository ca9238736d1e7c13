/*
 * Checks ErrorChain::render. A chain with no cause renders as its message alone. Otherwise a blank
 * line and "Caused by:" follow, with each cause indented four spaces and numbered from 0 when
 * there is more than one. with_context pairs a message with a cause, and context() wraps the chain
 * in a new outer message. An ApiError cause shows its display text.
 */
#include "main/error_chain.hpp"

#include <gtest/gtest.h>

namespace scheduler::main {
namespace {

TEST(ErrorChainTest, RendersItsCauses) {
  struct Case {
    const char* name;
    ErrorChain error;
    const char* rendered;
  };
  const Case cases[] = {
      {"no cause", ErrorChain("worker setup failed with exit code 3"), "worker setup failed with exit code 3"},
      {"one cause", with_context("Failed to create database pool", "connect to SQLite failed: unable to open"),
       "Failed to create database pool\n\nCaused by:\n    connect to SQLite failed: unable to open"},
      {"two causes, numbered from 0",
       with_context("inner", "root cause").context("Failed to bind to 0.0.0.0:9456"),
       "Failed to bind to 0.0.0.0:9456\n\nCaused by:\n    0: inner\n    1: root cause"},
      {"cause of several lines, single", with_context("outer", "line one\nline two"),
       "outer\n\nCaused by:\n    line one\n    line two"},
      {"cause of several lines, numbered", with_context("a", "b\nc").context("outer"),
       "outer\n\nCaused by:\n    0: a\n    1: b\n       c"},
      {"api error shows its display text",
       with_context("Failed to run database migrations", ApiError::database("apply migration 3 failed: boom")),
       "Failed to run database migrations\n\nCaused by:\n    database error: apply migration 3 failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.render(), c.rendered);
  }
}

TEST(ErrorChainTest, ElevenCausesKeepTheNumbersAligned) {
  ErrorChain error("cause 10");
  // The chain is built from the innermost cause outward. After the loop, "cause 0" was added last,
  // so it sits directly under "top".
  for (int i = 9; i >= 0; --i) error = std::move(error).context("cause " + std::to_string(i));
  error = std::move(error).context("top");
  const std::string rendered = error.render();
  // The numbers are right-aligned to the widest one, so " 0:" gets an extra space and lines up
  // with "10:".
  EXPECT_NE(rendered.find("\n    0: cause 0\n"), std::string::npos) << rendered;
  EXPECT_NE(rendered.find("\n   10: cause 10"), std::string::npos) << rendered;
}

}  // namespace
}  // namespace scheduler::main
