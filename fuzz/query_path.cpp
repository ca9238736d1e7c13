// Query strings and URL paths: the query decoder into the listing records,
// the integer and boolean text parsers (against std::from_chars), the path
// percent-decoder, and the whole API route table matching arbitrary paths
// with the matched parameters decoded into the path records.
//
// The first byte picks the part; the rest is the query or the path.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/records/params.hpp"
#include "api/router.hpp"
#include "app/decode/decode.hpp"
#include "app/router.hpp"
#include "fuzz_check.hpp"

namespace decode = scheduler::app::decode;
namespace api = scheduler::api;
namespace app = scheduler::app;

namespace {

template <class R>
void query(std::string_view text) {
  auto r = decode::decode_query<R>(text);
  if (!r) FUZZ_CHECK(r.error().status == 400 && !r.error().body.empty());
}

template <class R>
void path(const app::PathParams& params) {
  auto r = decode::decode_path<R>(params);
  if (!r) FUZZ_CHECK(r.error().status == 400 && !r.error().body.empty());
}

void integer(std::string_view text) {
  std::int64_t ours = 0;
  const auto e = decode::parse_i64_text(text, ours);
  // from_chars takes no "+"; the decoder takes one sign of either kind.
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+' && (digits.size() < 2 || digits[1] != '-')) digits.remove_prefix(1);
  std::int64_t theirs = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), theirs);
  const bool whole = ec == std::errc{} && end == digits.data() + digits.size();
  if (e == decode::TextError::None) {
    FUZZ_CHECK(whole);
    FUZZ_CHECK(ours == theirs);
  } else if (!text.empty() && text != "+" && text != "-") {
    FUZZ_CHECK(!whole);
  }
}

const app::Router& routes() {
  static const app::Router r = api::router();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      query<api::ListExecutionsQuery>(text);
      query<api::ListMessagesQuery>(text);
      query<api::WorktreeDiffQuery>(text);
      query<api::ChangesQuery>(text);
      break;
    case 1: {
      integer(text);
      bool b = false;
      const auto e = decode::parse_bool_text(text, b);
      FUZZ_CHECK((e == decode::TextError::None) == (text == "true" || text == "false"));
      break;
    }
    case 2: {
      const std::string decoded = app::percent_decode_path(text);
      FUZZ_CHECK(decoded.size() <= text.size());
      break;
    }
    default: {
      static constexpr std::string_view methods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
      app::PathParams params;
      const auto match = routes().match(methods[static_cast<unsigned char>(data[0]) / 4 % 6], text, params);
      if (match.kind != app::Router::Match::Kind::Found) break;
      for (const auto& [name, value] : params) FUZZ_CHECK(!name.empty());
      path<api::WikiPagePath>(params);
      path<api::WikiRevisionPath>(params);
      path<api::SubscriptionPath>(params);
      break;
    }
  }
  return 0;
}
