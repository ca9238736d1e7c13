/*
 * Builds JSON text by appending to out_. append_json_string quotes and escapes a string, passing
 * invalid UTF-8 through utf8_lossy first. Each JsonWriter method calls separate() before its
 * token. need_comma_ is set true after a value and false after a key's colon.
 */
#include "support/json_writer.hpp"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "support/utf8.hpp"

namespace scheduler::support {

namespace {

// Bytes that need an escape inside a JSON string: controls, quote, backslash.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  // Indexed by byte value; bytes 0x80 and up are never escaped, so valid multi-byte UTF-8 passes
  // through as it is.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

void append_escaped(std::string& out, std::string_view text) {
  // run marks the start of the stretch not yet copied; clean bytes are copied in one append just
  // before the next escape or at the end.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(text.substr(run));
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  if (is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, utf8_lossy(text));
  }
  out.push_back('"');
}

void JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
}

void JsonWriter::string(std::string_view text) {
  separate();
  append_json_string(out_, text);
  need_comma_ = true;
}

void JsonWriter::integer(std::int64_t value) {
  separate();
  char buf[24];
  // 24 bytes hold any int64, the longest being -9223372036854775808 at 20 characters, so to_chars
  // cannot run out of room.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  need_comma_ = true;
}

void JsonWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  need_comma_ = true;
}

void JsonWriter::null() {
  separate();
  out_.append("null");
  need_comma_ = true;
}

void JsonWriter::value(const nlohmann::json& document) {
  separate();
  out_.append(document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  need_comma_ = true;
}

// Appended without any check: json_text must already be one valid JSON value.
void JsonWriter::raw(std::string_view json_text) {
  separate();
  out_.append(json_text);
  need_comma_ = true;
}

void JsonWriter::optional_string(const std::optional<std::string>& text) {
  if (text) {
    string(*text);
  } else {
    null();
  }
}

void JsonWriter::optional_integer(const std::optional<std::int64_t>& value) {
  if (value) {
    integer(*value);
  } else {
    null();
  }
}

}  // namespace scheduler::support
