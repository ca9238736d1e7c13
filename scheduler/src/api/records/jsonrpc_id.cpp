/*
 * Reads a JSON-RPC id and keeps a number's text, then writes that text back raw, or else the
 * stored value.
 */
#include "api/records/jsonrpc_id.hpp"

namespace scheduler::api {

void JsonRpcId::write(support::JsonWriter& w) const {
  if (number_text_) {
    w.raw(*number_text_);
  } else {
    w.value(value_);
  }
}

bool JsonRpcId::read_json(app::decode::JsonReader& reader, JsonRpcId& out) {
  std::string text;
  if (!reader.read_any_keeping_number_text(out.value_, text)) return false;
  if (!text.empty()) out.number_text_ = std::move(text);
  return true;
}

}  // namespace scheduler::api
