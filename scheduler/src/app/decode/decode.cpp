/*
 * Turns request bodies, query strings, path parameters and plain text into records described by a
 * RecordDesc, and builds the status and message of each rejection. Body decoding first checks for
 * a JSON content type, then reads into the record through the field descriptors. Only when that
 * fails on data does a second pass check the whole body for well-formed JSON, which decides
 * between 400 and 422. Query and path decoding share one rule for duplicate and required fields,
 * tracked in a 64-bit seen mask, so a record may have at most 64 fields.
 */
#include "app/decode/decode.hpp"

#include <cassert>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace scheduler::app::decode {

namespace {

constexpr std::string_view kParsePrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kShapePrefix = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";
constexpr std::string_view kPathPrefix = "Invalid URL: ";

// Linear search by exact key; -1 means no such field, which callers treat as an unknown key.
int find_field(const RecordDesc& desc, std::string_view key) {
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    if (desc.fields[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

bool seen_bit(std::uint64_t seen, std::size_t i) { return ((seen >> i) & 1U) != 0; }

// Object form: keys in any order, unknown ones read and dropped.
bool visit_map(JsonReader& r, const RecordDesc& desc, void* record) {
  // Each field owns one bit of seen, hence the limit of 64 fields.
  assert(desc.fields.size() <= 64);
  std::uint64_t seen = 0;
  bool first = true;
  std::string key;
  for (;;) {
    bool has = false;
    // A failure here, before any key is read, gives the error path an unknown segment because no
    // key name is available.
    if (!r.has_next_key(first, has)) {
      r.push_unknown();
      return false;
    }
    if (!has) break;
    if (!r.read_key(key)) {
      r.push_unknown();
      return false;
    }
    const int index = find_field(desc, key);
    // Duplicates are refused before the value is read, so the error names the repeated key.
    // Unknown keys may repeat freely, since they have no bit.
    if (index >= 0 && seen_bit(seen, static_cast<std::size_t>(index))) {
      return r.fail_data(fmt::format("duplicate field `{}`", key));
    }
    if (!r.read_colon()) {
      // The key goes onto the error path, so a failure inside its value is reported under that
      // field.
      r.push_key(std::move(key));
      return false;
    }
    const bool ok = index < 0 ? r.skip_value() : desc.fields[static_cast<std::size_t>(index)].read_json(r, record);
    if (!ok) {
      r.push_key(std::move(key));
      return false;
    }
    if (index >= 0) seen |= std::uint64_t{1} << static_cast<std::size_t>(index);
  }
  // Only Required fields must appear; fields of the other presences may be absent.
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    if (!seen_bit(seen, i) && desc.fields[i].presence == Presence::Required) {
      return r.fail_data(fmt::format("missing field `{}`", desc.fields[i].key));
    }
  }
  return true;
}

// Array form: the fields' values in declaration order.
bool visit_seq(JsonReader& r, const RecordDesc& desc, void* record) {
  bool first = true;
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    const FieldDesc& f = desc.fields[i];
    bool has = false;
    if (!r.has_next_element(first, has)) {
      r.push_index(i);
      return false;
    }
    if (!has) {
      // A short array passes when the fields left may be defaulted. With two Required fields, [1]
      // fails as "invalid length 1, expected struct R with 2 elements".
      if (f.presence == Presence::Defaulted || f.presence == Presence::OptionalDefaulted) continue;
      return r.fail_data(fmt::format("invalid length {}, expected {}", i, length_text(desc)));
    }
    if (!f.read_json(r, record)) {
      r.push_index(i);
      return false;
    }
  }
  return true;
}

// Folds only A to Z, so any other byte must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Strips only space and tab, the optional white space around a media type.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One side of a form-urlencoded pair: "+" is a space, "%XY" that byte; bytes
// that do not form UTF-8 become replacement characters.
void form_decode(std::string_view in, std::string& out) {
  std::string raw;
  raw.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      raw.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && hex_digit(in[i + 1]) >= 0 && hex_digit(in[i + 2]) >= 0) {
      // Decodes only when two hex digits follow the "%"; "%4" at the end or "%zz" stays literal
      // text.
      raw.push_back(static_cast<char>(hex_digit(in[i + 1]) * 16 + hex_digit(in[i + 2])));
      i += 2;
    } else {
      raw.push_back(c);
    }
  }
  out.clear();
  // Invalid bytes such as a decoded "%FF" become replacement characters, so keys and values are
  // always valid UTF-8.
  if (support::is_valid_utf8(raw)) {
    out = std::move(raw);
  } else {
    support::append_utf8_lossy(out, raw);
  }
}

std::string_view text_error_message(TextError e) {
  switch (e) {
    case TextError::None: break;
    case TextError::EmptyInteger: return "cannot parse integer from empty string";
    case TextError::InvalidDigit: return "invalid digit found in string";
    case TextError::PosOverflow: return "number too large to fit in target type";
    case TextError::NegOverflow: return "number too small to fit in target type";
    case TextError::InvalidBool: return "provided string was not `true` or `false`";
  }
  return {};
}

Rejection query_rejection(std::string_view cause) { return {400, std::string(kQueryPrefix) + std::string(cause)}; }

Rejection path_rejection(std::string_view cause) { return {400, std::string(kPathPrefix) + std::string(cause)}; }

// Only records marked NulInText::Refused reject a NUL byte; others take it as part of the text.
bool refuses_nul(const RecordDesc& desc, std::string_view text) {
  return desc.nul_in_text == NulInText::Refused && text.find('\0') != std::string_view::npos;
}

std::string nul_cause(std::string_view name) { return fmt::format("{}: {}", name, kNulInTextMessage); }

}  // namespace

std::string expectation_text(const RecordDesc& desc) { return fmt::format("struct {}", desc.name); }

std::string length_text(const RecordDesc& desc) {
  const auto n = desc.fields.size();
  return fmt::format("struct {} with {} element{}", desc.name, n, n == 1 ? "" : "s");
}

Rejection body_too_large() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

Rejection body_unreadable(std::string_view cause) {
  return {400, fmt::format("Failed to buffer the request body: {}", cause)};
}

Rejection missing_json_content_type() { return {415, "Expected request with `Content-Type: application/json`"}; }

Rejection body_over_limit(const Request& request) {
  // An over-limit body on an /api/ path without a JSON content type answers 415, as an in-limit
  // one would, rather than 413.
  if (request.path().starts_with("/api/") && !is_json_content_type(request.headers.find("content-type"))) {
    return missing_json_content_type();
  }
  return body_too_large();
}

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  for (char c : *content_type) {
    const auto u = static_cast<unsigned char>(c);
    // A control byte other than tab, or any byte of 127 or above, makes the header fail as a
    // whole.
    if ((u < 0x20 && u != '\t') || u >= 0x7F) return false;
  }
  // Parameters after ";" are ignored; e.g. "Application/JSON; charset=utf-8" has essence
  // "Application/JSON" and matches case-insensitively.
  const auto essence = trim_ows(content_type->substr(0, content_type->find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const auto type = essence.substr(0, slash);
  const auto subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  const auto plus = subtype.rfind('+');
  // Suffixes count: "application/problem+json" matches. "application/json+xml" does not, since
  // only the part after the last "+" is compared.
  return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

bool read_record(JsonReader& r, const RecordDesc& desc, void* record) {
  const int c = r.peek_ws();
  // An empty or all-space body fails as end of input while a value was expected.
  if (c < 0) return r.fail_peek(SyntaxCode::EofWhileParsingValue);
  // A record may come as an object or as an array of its field values in declaration order.
  if (c != '[' && c != '{') return r.invalid_type(expectation_text(desc));
  if (!r.enter()) return false;
  r.eat();
  const bool ok = c == '[' ? visit_seq(r, desc, record) : visit_map(r, desc, record);
  r.leave();
  // The closing bracket is looked for even after a failure: a record-level
  // error ("missing field", "invalid length") is placed after it.
  const bool closed = c == '[' ? r.end_seq() : r.end_map();
  if (!ok || !closed) {
    r.fix_position();
    return false;
  }
  return true;
}

std::optional<Rejection> decode_body_into(std::optional<std::string_view> content_type, std::string_view body,
                                          const RecordDesc& desc, void* record) {
  if (!is_json_content_type(content_type)) return missing_json_content_type();
  JsonReader reader(body);
  reader.set_refuse_nul(desc.nul_in_text == NulInText::Refused);
  if (read_record(reader, desc, record) && reader.end_document()) return std::nullopt;
  const ErrorCategory category = reader.error().category;
  // Syntax and other non-data errors answer 400 at once; only data misfits and refused values go
  // on to the second pass.
  if (category != ErrorCategory::Data && category != ErrorCategory::Refused) {
    return Rejection{400, std::string(kParsePrefix) + reader.describe()};
  }
  // The body must be one well-formed JSON value before it is judged against
  // the record. Reading into the record stopped at the first misfit, so the
  // rest (deeper nesting, bad syntax, trailing bytes) is checked only now;
  // bodies that fit never pay for this second pass.
  JsonReader whole(body);
  if (!whole.skip_value() || !whole.end_document()) {
    return Rejection{400, std::string(kParsePrefix) + whole.describe()};
  }
  // A refused text is answered 400: the body has the record's shape, only a
  // value in it can never be taken.
  return Rejection{category == ErrorCategory::Refused ? 400 : 422, std::string(kShapePrefix) + reader.describe()};
}

std::optional<std::string> decode_text_into(std::string_view text, const RecordDesc& desc, void* record) {
  JsonReader reader(text);
  reader.set_refuse_nul(desc.nul_in_text == NulInText::Refused);
  // The same reading as for a body, with no content-type check and a message that leaves out the
  // path.
  if (read_record(reader, desc, record) && reader.end_document()) return std::nullopt;
  return reader.describe_without_path();
}

std::optional<Rejection> decode_query_into(std::string_view query, const RecordDesc& desc, void* record) {
  assert(desc.fields.size() <= 64);
  std::uint64_t seen = 0;
  std::string key;
  std::string value;
  std::size_t at = 0;
  while (at < query.size()) {
    auto amp = query.find('&', at);
    if (amp == std::string_view::npos) amp = query.size();
    const auto pair = query.substr(at, amp - at);
    at = amp + 1;
    // Empty pairs from "&&" or a trailing "&" are skipped.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    form_decode(pair.substr(0, eq), key);
    // A pair without "=" gives an empty value; e.g. a bare "flag" for a bool field fails with
    // "provided string was not `true` or `false`".
    form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), value);
    const int index = find_field(desc, key);
    // Unknown query keys are ignored, not refused.
    if (index < 0) continue;
    const auto i = static_cast<std::size_t>(index);
    // e.g. "a=1&a=2" gives "Failed to deserialize query string: duplicate field `a`".
    if (seen_bit(seen, i)) return query_rejection(fmt::format("duplicate field `{}`", key));
    seen |= std::uint64_t{1} << i;
    const FieldDesc& f = desc.fields[i];
    assert(f.read_text != nullptr);
    // The NUL check runs on the decoded value, so "%00" is caught too.
    if (refuses_nul(desc, value)) return query_rejection(nul_cause(key));
    if (const auto e = f.read_text(value, record); e != TextError::None) {
      return query_rejection(text_error_message(e));
    }
  }
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    if (!seen_bit(seen, i) && desc.fields[i].presence == Presence::Required) {
      return query_rejection(fmt::format("missing field `{}`", desc.fields[i].key));
    }
  }
  return std::nullopt;
}

std::optional<Rejection> decode_path_into(const PathParams& params, const RecordDesc& desc, void* record) {
  assert(desc.fields.size() <= 64);
  // Every value is checked for UTF-8 before any is read. An invalid value is therefore reported
  // even when its field is unknown or an earlier value would fail to parse.
  for (const auto& [name, value] : params) {
    if (!support::is_valid_utf8(value)) return path_rejection(fmt::format("Invalid UTF-8 in `{}`", name));
  }
  std::uint64_t seen = 0;
  for (const auto& [name, value] : params) {
    const int index = find_field(desc, name);
    if (index < 0) continue;
    const auto i = static_cast<std::size_t>(index);
    if (seen_bit(seen, i)) return path_rejection(fmt::format("duplicate field `{}`", name));
    seen |= std::uint64_t{1} << i;
    const FieldDesc& f = desc.fields[i];
    assert(f.read_text != nullptr);
    if (refuses_nul(desc, value)) return path_rejection(nul_cause(name));
    if (f.read_text(value, record) != TextError::None) {
      // Unlike a query failure, a path parse failure names the field, the raw value and the
      // field's text type.
      return path_rejection(fmt::format("Cannot parse `{}` with value `{}` to a `{}`", name, value, f.text_type));
    }
  }
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    if (!seen_bit(seen, i) && desc.fields[i].presence == Presence::Required) {
      return path_rejection(fmt::format("missing field `{}`", desc.fields[i].key));
    }
  }
  return std::nullopt;
}

TextError parse_i64_text(std::string_view text, std::int64_t& out) {
  if (text.empty()) return TextError::EmptyInteger;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    // A lone sign counts as an invalid digit, not as an empty integer.
    if (text.size() == 1) return TextError::InvalidDigit;
    negative = text[0] == '-';
    i = 1;
  }
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return TextError::InvalidDigit;
    const std::int64_t digit = c - '0';
    // Digits are accumulated with checked multiply and add, and negative numbers by subtracting,
    // so -9223372036854775808 parses even though its magnitude exceeds the largest int64.
    if (__builtin_mul_overflow(value, 10, &value)) return negative ? TextError::NegOverflow : TextError::PosOverflow;
    const bool overflow =
        negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value);
    if (overflow) return negative ? TextError::NegOverflow : TextError::PosOverflow;
  }
  out = value;
  return TextError::None;
}

TextError parse_bool_text(std::string_view text, bool& out) {
  // Only the exact lowercase words are taken; "True" or "1" is refused.
  if (text == "true") {
    out = true;
  } else if (text == "false") {
    out = false;
  } else {
    return TextError::InvalidBool;
  }
  return TextError::None;
}

}  // namespace scheduler::app::decode
