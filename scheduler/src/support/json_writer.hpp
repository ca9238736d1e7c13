#pragma once

// A small writer for JSON records whose keys must come out in a fixed order
// (nlohmann::json sorts its keys). It appends compact JSON to one string;
// text that is not valid UTF-8 is written with replacement characters, so
// writing never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace scheduler::support {

class JsonWriter {
 public:
  JsonWriter() { out_.reserve(256); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // The key of the next member; the member's value follows with one of the
  // value calls below.
  void key(std::string_view name);

  void string(std::string_view text);
  void integer(std::int64_t value);
  void boolean(bool value);
  void null();
  // Any JSON document, compact (never throws on bad UTF-8).
  void value(const nlohmann::json& document);
  // Text that already is one compact JSON value, copied as it is.
  void raw(std::string_view json_text);

  // Absent values are written as null.
  void optional_string(const std::optional<std::string>& text);
  void optional_integer(const std::optional<std::int64_t>& value);

  const std::string& str() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    need_comma_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    need_comma_ = true;
  }

  std::string out_;
  bool need_comma_ = false;
};

// Appends `text` as a JSON string literal (quotes included), escaping as
// nlohmann::json does and replacing invalid UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace scheduler::support
