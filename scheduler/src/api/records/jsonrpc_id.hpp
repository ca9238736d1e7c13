#pragma once

// The id of a JSON-RPC request, kept so that the answer carries it exactly as
// the client sent it. A number keeps its text: converted, an integer beyond
// 64 bits or a fraction could come back as another number.

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/decode/json_reader.hpp"
#include "support/json_writer.hpp"

namespace scheduler::api {

class JsonRpcId {
 public:
  JsonRpcId() = default;
  // Any value the JSON document type takes (a string, an integer, ...).
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, JsonRpcId>) && std::constructible_from<nlohmann::json, T>
  JsonRpcId(T&& value) : value_(std::forward<T>(value)) {}

  // A number given by its JSON text. REQUIRES: `text` follows the JSON
  // number grammar.
  static JsonRpcId number(std::string text) {
    JsonRpcId id;
    id.number_text_ = std::move(text);
    return id;
  }

  // Writes the id as received: a number's text unchanged.
  void write(support::JsonWriter& w) const;

  // Request decoding (see app/decode/decode.hpp).
  static bool read_json(app::decode::JsonReader& reader, JsonRpcId& out);

 private:
  nlohmann::json value_;
  std::optional<std::string> number_text_;
};

}  // namespace scheduler::api
