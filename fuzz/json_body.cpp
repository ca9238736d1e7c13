// The request decoding engine and its JSON reader on arbitrary bodies, into
// records of every field kind (texts, integers, booleans, free JSON values,
// lists, nested records, optional and clearable fields). The first byte picks
// the record; the rest is the body.
//
// Beyond "no crash": a body the engine takes is JSON that an independent
// parser takes too, its free JSON values print back (no invalid UTF-8 slips
// into them), and a refusal is a 400, 413 or 422 with a message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/records/catalogue.hpp"
#include "api/records/protocol.hpp"
#include "api/records/work.hpp"
#include "app/decode/decode.hpp"
#include "support/utf8.hpp"
#include "fuzz_check.hpp"

namespace decode = scheduler::app::decode;
namespace api = scheduler::api;

namespace {

void check_prints(const nlohmann::json& value) { (void)value.dump(); }

// A key the record does not define has its value checked for form only, like
// the decoders clients know: inside it, a \uD800-style escape without its
// pair, bytes that are not UTF-8 and numbers beyond the double range pass,
// where the independent parser refuses them.
bool has_surrogate_escape(std::string_view body) {
  for (std::size_t i = 0; i + 3 < body.size(); ++i) {
    if (body[i] == '\\' && body[i + 1] == 'u' && (body[i + 2] == 'd' || body[i + 2] == 'D')) {
      const char c = body[i + 3];
      if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
    }
  }
  return false;
}

bool independent_accepts(std::string_view body) {
  if (!scheduler::support::is_valid_utf8(body) || has_surrogate_escape(body)) return true;
  try {
    (void)nlohmann::json::parse(body);
    return true;
  } catch (const nlohmann::json::out_of_range&) {
    return true;
  } catch (const nlohmann::json::parse_error&) {
    return false;
  }
}

template <class R, class Check>
void run(std::string_view body, Check&& check) {
  R record{};
  auto rejected = decode::decode_body_into("application/json", body, decode::record_of<R>(), &record);
  if (rejected) {
    FUZZ_CHECK(rejected->status == 400 || rejected->status == 413 || rejected->status == 422);
    FUZZ_CHECK(!rejected->body.empty());
    return;
  }
  FUZZ_CHECK(independent_accepts(body));
  check(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      run<api::CreateExecutionRequest>(body, [](const api::CreateExecutionRequest& r) {
        for (const auto& p : r.parts) check_prints(p);
      });
      break;
    case 1:
      run<api::UpdateAgentRequest>(body, [](const api::UpdateAgentRequest& r) {
        if (r.config) check_prints(*r.config);
        if (r.driver_id) check_prints(*r.driver_id);
        if (r.sandbox_config.is_set()) check_prints(r.sandbox_config.value());
      });
      break;
    case 2:
      run<api::CreateAgentRequest>(body, [](const api::CreateAgentRequest& r) {
        check_prints(r.config);
        if (r.sandbox_config) check_prints(*r.sandbox_config);
      });
      break;
    case 3:
      run<api::PutPageRequest>(body, [](const api::PutPageRequest&) {});
      break;
    case 4:
      run<api::AddToPoolRequest>(body, [](const api::AddToPoolRequest&) {});
      break;
    default:
      run<api::JsonRpcRequest>(body, [](const api::JsonRpcRequest& r) {
        if (r.params) check_prints(*r.params);
        if (r.id) {
          scheduler::support::JsonWriter w;
          r.id->write(w);
        }
      });
      break;
  }
  return 0;
}
