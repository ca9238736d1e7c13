#include "app/state.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/test_server.hpp"

namespace {

using scheduler::app::AppState;
using scheduler::app::Headers;

TEST(DevServerPort, ReadsVitePortOrFallsBackToListenPortPlus1000) {
  struct Case {
    const char* env;
    std::uint16_t listen;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {"5173", 9456, 5173},   {"+5173", 9456, 5173}, {"0", 9456, 0},          {"65535", 9456, 65535},
      {"05173", 9456, 5173},  {"-1", 9456, 10456},   {"5173x", 9456, 10456},  {"65536", 9456, 10456},
      {"", 9456, 10456},      {"+", 9456, 10456},    {"-", 9456, 10456},      {" 5173", 9456, 10456},
      {"99999999999999999999", 9456, 10456},         {nullptr, 9456, 10456},  {nullptr, 65000, 464},
      {"\xff", 1, 1001},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scheduler::app::dev_server_port(c.env, c.listen), c.expected) << (c.env ? c.env : "(unset)");
  }
}

TEST(AppStateCreate, StoresHandlesAndReadsViteDevPort) {
  ::setenv("VITE_DEV_PORT", "+5173", 1);
  AppState with_env = lwtest::test_state(9456);
  ::unsetenv("VITE_DEV_PORT");
  AppState without = lwtest::test_state(9456);

  EXPECT_EQ(with_env.vite_dev_port, 5173);
  EXPECT_EQ(without.vite_dev_port, 10456);
  EXPECT_EQ(without.base_url, "http://127.0.0.1:9456");
  EXPECT_EQ(without.pending_stops.size(), 0u);
  EXPECT_FALSE(without.shutdown->triggered());
}

TEST(StopRequests, CopiesShareOneSetAcrossThreads) {
  AppState state = lwtest::test_state(1);
  AppState copy = state;
  EXPECT_TRUE(state.pending_stops.insert("s1"));
  EXPECT_FALSE(copy.pending_stops.insert("s1"));
  EXPECT_TRUE(copy.pending_stops.contains("s1"));
  EXPECT_TRUE(copy.pending_stops.take("s1"));
  EXPECT_FALSE(state.pending_stops.take("s1"));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) state.pending_stops.insert(std::to_string(t * 1000 + i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(copy.pending_stops.size(), 2000u);
}

TEST(ExternalBaseUrl, PublicUrlThenForwardedHeadersThenLocal) {
  struct Case {
    std::optional<std::string> public_url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
  };
  const std::string local = "http://127.0.0.1:9456";
  const Case cases[] = {
      {"https://public.example", {{"X-Forwarded-Host", "proxy"}, {"X-Forwarded-Proto", "http"}}, "https://public.example"},
      {std::nullopt, {{"x-forwarded-proto", "https, http"}, {"x-forwarded-host", "  host.example  , other"}}, "https://host.example"},
      {std::nullopt, {{"x-forwarded-host", "host.example"}}, local},
      {std::nullopt, {{"x-forwarded-proto", "https"}}, local},
      {std::nullopt, {{"x-forwarded-proto", "https"}, {"x-forwarded-host", " , host"}}, local},
      {std::nullopt, {{"x-forwarded-proto", " "}, {"x-forwarded-host", "host"}}, local},
      {std::nullopt, {{"x-forwarded-proto", "https"}, {"x-forwarded-host", "h\xc3\xa9st"}}, local},
      {std::nullopt, {{"x-forwarded-proto", "https"}, {"x-forwarded-host", "a\tb"}}, "https://a\tb"},
      // Only the first header of each name counts.
      {std::nullopt, {{"x-forwarded-proto", "https"}, {"x-forwarded-host", "first"}, {"x-forwarded-host", "second"}}, "https://first"},
      {std::nullopt, {}, local},
  };
  for (const auto& c : cases) {
    AppState state = lwtest::test_state(9456);
    state.public_url = c.public_url;
    Headers h;
    for (const auto& [n, v] : c.headers) h.add(n, v);
    EXPECT_EQ(scheduler::app::external_base_url(state, h), c.expected);
  }
}

}  // namespace
