/*
 * Reads JSON straight from a byte view through a single cursor `pos_`, either into typed values
 * (strings, i64, bools, any JSON) or past values that nothing keeps. Each reader returns false on
 * failure, and only the first failure is recorded, with its category, message and byte position.
 * As the failure unwinds through containers, each level appends its array index or object key to
 * the error path, innermost first, so `describe` reads the path backwards. Data errors have no
 * position when they are raised, so callers stamp one with `fix_position` once the value is
 * consumed. Every container opened with `enter` is balanced by `leave` on success.
 */
#include "app/decode/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace scheduler::app::decode {

namespace {

// Bytes that end the fast scan of a string: quote, backslash, controls.
constexpr std::array<bool, 256> kStringStop = [] {
  // Only control bytes, quote and backslash stop the scan. Bytes from 0x80 up pass through, so
  // multi-byte UTF-8 is copied in runs and checked one segment at a time.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Takes an int so that peek()'s -1 for end of input is never a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Only the four EOF codes count as Eof, which lets callers tell a truncated body from a malformed
// one.
ErrorCategory category_of(SyntaxCode code) {
  switch (code) {
    case SyntaxCode::EofWhileParsingList:
    case SyntaxCode::EofWhileParsingObject:
    case SyntaxCode::EofWhileParsingString:
    case SyntaxCode::EofWhileParsingValue: return ErrorCategory::Eof;
    default: return ErrorCategory::Syntax;
  }
}

// Returns -1 for a non-hex byte; decode_hex4 still consumes all four characters before it fails.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A double the way the API's error texts show it: the shortest digits that
// read back to the same value, written out without an exponent, and with
// ".0" when there is no fraction ("2.5", "3.0", "1e21" as twenty-two digits).
std::string plain_float(double d) {
  // Zero is handled first so that the sign of -0.0 is kept.
  if (d == 0.0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back to the same value;
  // 64 bytes is more than any double needs.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  auto exp_text = sci.substr(e_at + 1);
  // from_chars does not accept a leading '+', so the "+" of "e+21" is dropped first.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Examples: 2.5 is "2.5e+00", giving digits "25" and point 1, so "2.5". 1e21 gives digits "1"
  // and point 22, so 21 zeros then ".0". 0.00125 is "1.25e-03", giving point -2, so "0." then "00"
  // then "125".
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= n) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - n), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// Sign of the decimal magnitude of a number text that did not fit a double:
// positive means it is too large, otherwise it is too small (and reads as 0).
bool too_large(std::string_view text) {
  // Counts the digits from the first nonzero one in the integer part, and subtracts one for each
  // leading zero of the fraction. The text never carries the minus sign, because parse_number
  // starts it after the '-'.
  std::size_t i = 0;
  long magnitude = 0;
  bool found = false;
  while (i < text.size() && is_digit(text[i])) {
    if (!found && text[i] != '0') found = true;
    if (found) ++magnitude;
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) {
      if (!found) {
        if (text[i] != '0') {
          found = true;
        } else {
          --magnitude;
        }
      }
      ++i;
    }
  }
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    while (i < text.size() && is_digit(text[i])) {
      // Stops growing the exponent once it reaches a billion, so a huge exponent cannot overflow
      // `long`; the sign of the sum is all that matters.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  // "1e400" gives 1 + 400 > 0, too large. "0.001e-400" gives -2 + -400, too small, so it reads as
  // zero.
  return magnitude + exponent > 0;
}

}  // namespace

// A fixed text for each code. The final return only covers values outside the enumeration.
std::string_view syntax_message(SyntaxCode code) {
  switch (code) {
    case SyntaxCode::EofWhileParsingList: return "EOF while parsing a list";
    case SyntaxCode::EofWhileParsingObject: return "EOF while parsing an object";
    case SyntaxCode::EofWhileParsingString: return "EOF while parsing a string";
    case SyntaxCode::EofWhileParsingValue: return "EOF while parsing a value";
    case SyntaxCode::ExpectedColon: return "expected `:`";
    case SyntaxCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case SyntaxCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case SyntaxCode::ExpectedSomeIdent: return "expected ident";
    case SyntaxCode::ExpectedSomeValue: return "expected value";
    case SyntaxCode::InvalidEscape: return "invalid escape";
    case SyntaxCode::InvalidNumber: return "invalid number";
    case SyntaxCode::NumberOutOfRange: return "number out of range";
    case SyntaxCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case SyntaxCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxCode::KeyMustBeAString: return "key must be a string";
    case SyntaxCode::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case SyntaxCode::TrailingComma: return "trailing comma";
    case SyntaxCode::TrailingCharacters: return "trailing characters";
    case SyntaxCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case SyntaxCode::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// The wording used in "invalid type" and "invalid value" messages; floats go through plain_float,
// so 3 shows as "3.0".
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Kind::Signed: return fmt::format("integer `{}`", n.i);
    case Number::Kind::Float: return fmt::format("floating point `{}`", plain_float(n.f));
  }
  return {};
}

std::string debug_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\n': out.append("\\n"); continue;
      case '\\': out.append("\\\\"); continue;
      case '"': out.append("\\\""); continue;
      case '\0': out.append("\\0"); continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out.append(fmt::format("\\u{{{:x}}}", c));
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 control characters (U+0080 to U+009F)
      out.append(fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1])));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------- errors

bool JsonReader::set_error(ErrorCategory category, std::string message, bool has_position, std::size_t position) {
  // The first error wins. Later calls keep the innermost message as failures unwind, and each call
  // returns false so that callers can write `return fail(...)`.
  if (failed_) return false;
  failed_ = true;
  error_.category = category;
  error_.message = std::move(message);
  error_.has_position = has_position;
  error_.position = position;
  return false;
}

bool JsonReader::fail(SyntaxCode code) {
  // The position is pos_, which most callers have already moved past the offending byte.
  return set_error(category_of(code), std::string(syntax_message(code)), true, pos_);
}

bool JsonReader::fail_peek(SyntaxCode code) {
  // For a byte that was peeked but not consumed, it reports one past it, clamped to the input
  // size, so it gives the same column as fail. In "[1,]" the ']' at offset 3 reports column 4.
  return set_error(category_of(code), std::string(syntax_message(code)), true, std::min(input_.size(), pos_ + 1));
}

bool JsonReader::fail_data(std::string message) {
  // A data error has no position yet; fix_position gives it one once the caller has consumed the
  // value.
  return set_error(ErrorCategory::Data, std::move(message), false, 0);
}

void JsonReader::fix_position() {
  // Only fills in a missing position, so the first caller to fix it decides and outer calls change
  // nothing.
  if (failed_ && !error_.has_position) {
    error_.has_position = true;
    error_.position = pos_;
  }
}

void JsonReader::push_key(std::string key) {
  // Path segments are appended innermost first, as each container level returns false.
  error_.path.push_back({PathSegment::Kind::Key, std::move(key), 0});
}

void JsonReader::push_index(std::size_t index) { error_.path.push_back({PathSegment::Kind::Index, {}, index}); }

void JsonReader::push_unknown() { error_.path.push_back({PathSegment::Kind::Unknown, {}, 0}); }

std::string JsonReader::describe_without_path() const {
  const std::size_t at = std::min(error_.position, input_.size());
  const auto before = input_.substr(0, at);
  const auto last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line = 1;
  for (char c : before) {
    if (c == '\n') ++line;
  }
  return fmt::format("{} at line {} column {}", error_.message, line, at - line_start);
}

std::string JsonReader::describe() const {
  // A path made only of Unknown segments, or an empty one, adds nothing useful, so the message is
  // given bare.
  bool only_unknown = true;
  for (const auto& s : error_.path) {
    if (s.kind != PathSegment::Kind::Unknown) only_unknown = false;
  }
  if (only_unknown) return describe_without_path();
  std::string path;
  bool first = true;
  // Walks outermost first: keys are joined with '.', indices are written as "[i]" with no dot, and
  // a key that failed to read shows as '?'. Segments [Index 2, Key "tasks"] give "tasks[2]: ...".
  for (auto it = error_.path.rbegin(); it != error_.path.rend(); ++it) {
    switch (it->kind) {
      case PathSegment::Kind::Index: path.append(fmt::format("[{}]", it->index)); break;
      case PathSegment::Kind::Key:
        if (!first) path.push_back('.');
        path.append(it->key);
        break;
      case PathSegment::Kind::Unknown:
        if (!first) path.push_back('.');
        path.push_back('?');
        break;
    }
    first = false;
  }
  return path + ": " + describe_without_path();
}

// ---------------------------------------------------------------- scalars

bool JsonReader::parse_ident(std::string_view rest) {
  // Called after the first letter has been eaten. End of input gives an EOF error, and a wrong
  // byte gives "expected ident" positioned after that byte.
  for (char expected : rest) {
    if (pos_ >= input_.size()) return fail(SyntaxCode::EofWhileParsingValue);
    if (input_[pos_++] != expected) return fail(SyntaxCode::ExpectedSomeIdent);
  }
  return true;
}

bool JsonReader::decode_hex4(std::uint16_t& out) {
  // With fewer than four bytes left, it jumps to the end so that the EOF error points there.
  // Requires pos_ <= input size, as the subtraction is unsigned.
  if (input_.size() - pos_ < 4) {
    pos_ = input_.size();
    return fail(SyntaxCode::EofWhileParsingString);
  }
  int value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(input_[pos_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    value = value * 16 + (h < 0 ? 0 : h);
  }
  // All four bytes are consumed even when one is not hex, so InvalidEscape points after the group.
  pos_ += 4;
  if (!ok) return fail(SyntaxCode::InvalidEscape);
  out = static_cast<std::uint16_t>(value);
  return true;
}

// Called with the backslash already consumed; the escaped character is appended to `out`.
bool JsonReader::parse_escape(std::string& out) {
  if (pos_ >= input_.size()) return fail(SyntaxCode::EofWhileParsingString);
  const char ch = input_[pos_++];
  switch (ch) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail(SyntaxCode::InvalidEscape);
  }
  std::uint16_t n = 0;
  if (!decode_hex4(n)) return false;
  // A trailing surrogate with no leading one is refused.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(SyntaxCode::LoneLeadingSurrogateInHexEscape);
  if (n < 0xD800 || n > 0xDBFF) {
    support::append_utf8(out, n);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (pos_ >= input_.size()) return fail(SyntaxCode::EofWhileParsingString);
  if (input_[pos_++] != '\\') return fail(SyntaxCode::UnexpectedEndOfHexEscape);
  if (pos_ >= input_.size()) return fail(SyntaxCode::EofWhileParsingString);
  if (input_[pos_++] != 'u') return fail(SyntaxCode::UnexpectedEndOfHexEscape);
  std::uint16_t n2 = 0;
  if (!decode_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(SyntaxCode::LoneLeadingSurrogateInHexEscape);
  const char32_t cp = ((static_cast<char32_t>(n - 0xD800) << 10) | static_cast<char32_t>(n2 - 0xDC00)) + 0x10000;
  support::append_utf8(out, cp);
  return true;
}

// Called after the opening quote. It copies the raw runs between escapes and appends the decoded
// escapes, leaving the cursor after the closing quote.
bool JsonReader::parse_string_body(std::string& out) {
  out.clear();
  std::size_t start = pos_;
  bool valid = true;  // judged for the whole string once it has ended
  for (;;) {
    while (pos_ < input_.size() && !kStringStop[static_cast<unsigned char>(input_[pos_])]) ++pos_;
    if (pos_ == input_.size()) return fail(SyntaxCode::EofWhileParsingString);
    const char c = input_[pos_];
    if (c == '"' || c == '\\') {
      const auto segment = input_.substr(start, pos_ - start);
      // Validity is remembered and reported only at the closing quote, so a later EOF, control
      // byte or bad escape in the same string is reported instead.
      if (valid && !support::is_valid_utf8(segment)) valid = false;
      out.append(segment);
      ++pos_;
      if (c == '"') return valid ? true : fail(SyntaxCode::InvalidUnicodeCodePoint);
      if (!parse_escape(out)) return false;
      start = pos_;
      continue;
    }
    // The control byte is consumed first so that the error points after it.
    ++pos_;
    return fail(SyntaxCode::ControlCharacterWhileParsingString);
  }
}

// Called at the first digit; the caller has already eaten any '-' and passes that as `positive`.
// Plain integers are built in `significand`, while fractions, exponents and digits beyond 64 bits
// go to from_chars.
bool JsonReader::parse_number(bool positive, Number& out) {
  const std::size_t start = pos_;
  if (pos_ >= input_.size()) return fail(SyntaxCode::EofWhileParsingValue);
  const char first = input_[pos_++];
  std::uint64_t significand = 0;
  bool is_float = false;
  if (first == '0') {
    // A leading zero cannot be followed by another digit: "01" is an invalid number.
    if (is_digit(peek())) return fail_peek(SyntaxCode::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek())) {
      const auto d = static_cast<std::uint64_t>(input_[pos_] - '0');
      if (!is_float) {
        // Checks that significand * 10 + d fits before computing it. "18446744073709551615" still
        // fits; with a final 6 instead of 5, 1844674407370955161 exceeds (max - 6) / 10, so the
        // text is read as a double.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          is_float = true;  // beyond 64 bits: read as a double
        } else {
          significand = significand * 10 + d;
        }
      }
      ++pos_;
    }
  } else {
    return fail(SyntaxCode::InvalidNumber);
  }
  if (peek() == '.') {
    ++pos_;
    std::size_t digits = 0;
    while (is_digit(peek())) {
      ++pos_;
      ++digits;
    }
    if (digits == 0) {
      // The fraction needs at least one digit: "1." at the end of input is an EOF error, and "1.x"
      // is an invalid number.
      return peek() < 0 ? fail_peek(SyntaxCode::EofWhileParsingValue) : fail_peek(SyntaxCode::InvalidNumber);
    }
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ >= input_.size()) return fail(SyntaxCode::EofWhileParsingValue);
    if (!is_digit(static_cast<unsigned char>(input_[pos_++]))) return fail(SyntaxCode::InvalidNumber);
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  if (!is_float) {
    if (positive) {
      out.kind = Number::Kind::Unsigned;
      out.u = significand;
      return true;
    }
    // Magnitudes beyond the signed range are read as doubles; -0 is the
    // integer 0 (it has neither fraction nor exponent).
    const auto negated = static_cast<std::int64_t>(0 - significand);
    if (significand != 0 && negated >= 0) {
      out.kind = Number::Kind::Float;
      out.f = -static_cast<double>(significand);
    } else {
      out.kind = Number::Kind::Signed;
      out.i = negated;
    }
    return true;
  }
  const auto text = input_.substr(start, pos_ - start);
  double value = 0.0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars leaves `value` unset when out of range. too_large decides between a range error
  // ("1e400") and an underflow read as 0 ("1e-400", or -0.0 when negative).
  if (res.ec == std::errc::result_out_of_range) {
    if (too_large(text)) return fail(SyntaxCode::NumberOutOfRange);
    value = 0.0;
  } else if (res.ec != std::errc() || std::isinf(value)) {
    return fail(SyntaxCode::NumberOutOfRange);
  }
  out.kind = Number::Kind::Float;
  out.f = positive ? value : -value;
  return true;
}

// ---------------------------------------------------------------- typed values

bool JsonReader::invalid_type(std::string_view expected) {
  // Names the offending value in the message. A scalar is read in full, so fix_position points
  // after it; a container is only named, with its bracket left unconsumed. Expecting a string and
  // finding 12 gives "invalid type: integer `12`, expected a string". If the value itself is
  // malformed, that syntax error is reported instead.
  std::string found;
  switch (peek()) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-': {
      eat();
      Number n;
      if (!parse_number(false, n)) return false;
      found = describe_number(n);
      break;
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!parse_number(true, n)) return false;
      found = describe_number(n);
      break;
    }
    case '"': {
      eat();
      std::string s;
      if (!parse_string_body(s)) return false;
      found = "string " + debug_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return fail_peek(SyntaxCode::ExpectedSomeValue);
  }
  fail_data(fmt::format("invalid type: {}, expected {}", found, expected));
  fix_position();
  return false;
}

bool JsonReader::read_null(bool& is_null) {
  is_null = false;
  // When the value is not null, the cursor is left at it and `is_null` stays false for the
  // caller's typed read.
  if (peek_ws() != 'n') return true;
  eat();
  if (!parse_ident("ull")) return false;
  is_null = true;
  return true;
}

bool JsonReader::read_string(std::string& out) {
  const int c = peek_ws();
  // End of input is a syntax error here, not a type error, so nothing is named as found.
  if (c < 0) return fail_peek(SyntaxCode::EofWhileParsingValue);
  if (c != '"') return invalid_type("a string");
  eat();
  return parse_string_body(out) && accept_text(out);
}

bool JsonReader::accept_text(std::string_view text) {
  // Refused only when the reader was set to refuse NUL. The error points after the text just read,
  // and its category tells it apart from syntax and data errors.
  if (!refuse_nul_ || text.find('\0') == std::string_view::npos) return true;
  return set_error(ErrorCategory::Refused, std::string(kNulInTextMessage), true, pos_);
}

bool JsonReader::read_i64(std::int64_t& out) {
  const int c = peek_ws();
  if (c < 0) return fail_peek(SyntaxCode::EofWhileParsingValue);
  Number n;
  if (c == '-') {
    eat();
    if (!parse_number(false, n)) return false;
  } else if (is_digit(c)) {
    if (!parse_number(true, n)) return false;
  } else {
    return invalid_type("i64");
  }
  // An unsigned value above INT64_MAX is an "invalid value". A Float, whether from a fraction, an
  // exponent or a magnitude below INT64_MIN, is an "invalid type". For example,
  // "-9223372036854775809" reports "floating point `-9223372036854776000.0`".
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        fail_data(fmt::format("invalid value: integer `{}`, expected i64", n.u));
        fix_position();
        return false;
      }
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::Kind::Signed: out = n.i; return true;
    case Number::Kind::Float:
      fail_data(fmt::format("invalid type: {}, expected i64", describe_number(n)));
      fix_position();
      return false;
  }
  return false;
}

bool JsonReader::read_bool(bool& out) {
  const int c = peek_ws();
  if (c < 0) return fail_peek(SyntaxCode::EofWhileParsingValue);
  if (c == 't') {
    eat();
    // `out` is assigned before the rest of the word is checked, so it changes even when
    // parse_ident then fails.
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    eat();
    out = false;
    return parse_ident("alse");
  }
  return invalid_type("a boolean");
}

bool JsonReader::read_any(nlohmann::json& out) {
  const int c = peek_ws();
  switch (c) {
    case -1: return fail_peek(SyntaxCode::EofWhileParsingValue);
    case 'n':
      eat();
      out = nullptr;
      return parse_ident("ull");
    case 't':
      eat();
      out = true;
      return parse_ident("rue");
    case 'f':
      eat();
      out = false;
      return parse_ident("alse");
    case '"': {
      eat();
      std::string s;
      if (!parse_string_body(s) || !accept_text(s)) return false;
      out = std::move(s);
      return true;
    }
    case '[': return read_array(out);
    case '{': return read_object(out);
    default: break;
  }
  // Any byte that cannot start a value, including a stray ']' or '}', is "expected value",
  // positioned after that byte.
  if (c != '-' && !is_digit(c)) return fail_peek(SyntaxCode::ExpectedSomeValue);
  const bool positive = c != '-';
  if (!positive) eat();
  Number n;
  if (!parse_number(positive, n)) return false;
  // Non-negative integers are stored as unsigned and negative ones as signed, so a value up to
  // 2^64 - 1 keeps every digit.
  switch (n.kind) {
    case Number::Kind::Unsigned: out = n.u; break;
    case Number::Kind::Signed: out = n.i; break;
    case Number::Kind::Float: out = n.f; break;
  }
  return true;
}

bool JsonReader::read_any_keeping_number_text(nlohmann::json& out, std::string& number_text) {
  const int c = peek_ws();
  // Only numbers take the other path. They are scanned with no range limit, and their raw text,
  // sign included, goes to `number_text` while `out` is left untouched. Any other value fills
  // `out` through read_any.
  if (c != '-' && !is_digit(c)) return read_any(out);
  const std::size_t start = pos_;
  if (c == '-') eat();
  if (!scan_number()) return false;
  number_text.assign(input_.substr(start, pos_ - start));
  return true;
}

bool JsonReader::read_array(nlohmann::json& out) {
  // The depth check comes before the '[' is eaten, so a refused array is reported at the bracket.
  if (!enter()) return false;
  eat();
  out = nlohmann::json::array();
  auto& items = out.get_ref<nlohmann::json::array_t&>();
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    bool has = false;
    if (!has_next_element(first, has)) {
      // The failing element's index joins the path, giving for example "[3]: ..." for the fourth
      // element.
      push_index(i);
      return false;
    }
    if (!has) break;
    items.emplace_back();
    if (!read_any(items.back())) {
      push_index(i);
      return false;
    }
  }
  leave();
  return end_seq();
}

bool JsonReader::read_object(nlohmann::json& out) {
  if (!enter()) return false;
  eat();
  out = nlohmann::json::object();
  auto& members = out.get_ref<nlohmann::json::object_t&>();
  bool first = true;
  for (;;) {
    bool has = false;
    if (!has_next_key(first, has)) {
      push_unknown();
      return false;
    }
    if (!has) break;
    std::string key;
    // A key that fails, including one holding a refused NUL, is not known yet, so it joins the
    // path as '?'.
    if (!read_key(key) || !accept_text(key)) {
      push_unknown();
      return false;
    }
    if (!read_colon()) {
      push_key(std::move(key));
      return false;
    }
    nlohmann::json value;
    if (!read_any(value)) {
      push_key(std::move(key));
      return false;
    }
    // A repeated key keeps its last value here. Only the record engine refuses duplicates.
    members.insert_or_assign(std::move(key), std::move(value));
  }
  leave();
  return end_map();
}

bool JsonReader::read_string_list(std::vector<std::string>& out) {
  // Each element is appended before it is read, through read_seq.
  return read_seq([&] { return read_string(out.emplace_back()); });
}

bool JsonReader::read_json_list(std::vector<nlohmann::json>& out) {
  return read_seq([&] { return read_any(out.emplace_back()); });
}

// ---------------------------------------------------------------- skipping

// The grammar of parse_number, with its error texts and places, but without
// the value: a skipped number may be as large as it likes.
bool JsonReader::scan_number() {
  if (pos_ >= input_.size()) return fail(SyntaxCode::EofWhileParsingValue);
  const char first = input_[pos_++];
  if (first == '0') {
    if (is_digit(peek())) return fail_peek(SyntaxCode::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) ++pos_;
  } else {
    return fail(SyntaxCode::InvalidNumber);
  }
  if (peek() == '.') {
    ++pos_;
    bool any = false;
    while (is_digit(peek())) {
      ++pos_;
      any = true;
    }
    if (!any) return peek() < 0 ? fail_peek(SyntaxCode::EofWhileParsingValue) : fail_peek(SyntaxCode::InvalidNumber);
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ >= input_.size()) return fail(SyntaxCode::EofWhileParsingValue);
    if (!is_digit(static_cast<unsigned char>(input_[pos_++]))) return fail(SyntaxCode::InvalidNumber);
    while (is_digit(peek())) ++pos_;
  }
  return true;
}

bool JsonReader::skip_string_body() {
  for (;;) {
    while (pos_ < input_.size() && !kStringStop[static_cast<unsigned char>(input_[pos_])]) ++pos_;
    if (pos_ == input_.size()) return fail(SyntaxCode::EofWhileParsingString);
    const char c = input_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    ++pos_;
    if (c != '\\') return fail(SyntaxCode::ControlCharacterWhileParsingString);
    if (pos_ >= input_.size()) return fail(SyntaxCode::EofWhileParsingString);
    switch (input_[pos_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        std::uint16_t ignored = 0;
        if (!decode_hex4(ignored)) return false;
        break;
      }
      default: return fail(SyntaxCode::InvalidEscape);
    }
  }
}

// Skipping reads what read_any reads, with the same error texts, places and
// paths, but keeps nothing: strings are not checked for UTF-8 and numbers
// not for range (a value nobody looks at cannot be wrong in those ways).
bool JsonReader::skip_value() {
  // Dispatches on the first byte the way read_any does, so a skipped value fails with the same
  // text and place as one that is read.
  const int c = peek_ws();
  switch (c) {
    case -1: return fail_peek(SyntaxCode::EofWhileParsingValue);
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); return parse_ident("rue");
    case 'f': eat(); return parse_ident("alse");
    case '"': eat(); return skip_string_body();
    case '[': return skip_array();
    case '{': return skip_object();
    default: break;
  }
  if (c != '-' && !is_digit(c)) return fail_peek(SyntaxCode::ExpectedSomeValue);
  if (c == '-') eat();
  return scan_number();
}

bool JsonReader::skip_array() {
  if (!enter()) return false;
  eat();
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    bool has = false;
    // An element that fails to parse, or a malformed separator, adds the index it was at to the
    // path.
    if (!has_next_element(first, has) || (has && !skip_value())) {
      push_index(i);
      return false;
    }
    if (!has) break;
  }
  leave();
  return end_seq();
}

bool JsonReader::skip_object() {
  if (!enter()) return false;
  eat();
  bool first = true;
  for (;;) {
    bool has = false;
    if (!has_next_key(first, has)) {
      push_unknown();
      return false;
    }
    if (!has) break;
    // Only the offset of the key is kept. Its text is decoded in key_at_offset, and only when the
    // error path needs it.
    const std::size_t key_at = pos_;
    eat();
    if (!skip_string_body()) {
      push_unknown();
      return false;
    }
    if (!read_colon() || !skip_value()) {
      push_key(key_at_offset(key_at));
      return false;
    }
  }
  leave();
  return end_map();
}

// The text of the key whose opening quote is at `at`, for an error's path
// only: the key was skipped unchecked, so bytes that are not UTF-8 are shown
// as replacement characters.
std::string JsonReader::key_at_offset(std::size_t at) const {
  // A second reader on the same input re-reads the key. It has already been scanned without error,
  // so the result of parse_string_body is not checked.
  JsonReader key_reader(input_);
  key_reader.pos_ = at + 1;
  std::string key;
  key_reader.parse_string_body(key);
  if (support::is_valid_utf8(key)) return key;
  std::string shown;
  support::append_utf8_lossy(shown, key);
  return shown;
}

// ---------------------------------------------------------------- containers

bool JsonReader::enter() {
  // Decrements before testing, so a counter starting at N admits N - 1 nested containers. Pairs
  // with leave() on every successful close.
  if (--remaining_depth_ == 0) return fail_peek(SyntaxCode::RecursionLimitExceeded);
  return true;
}

// Reports in `has` whether another element follows, consuming the comma between elements but not
// the closing ']', which end_seq eats. "[1 2]" fails with "expected `,` or `]`" at column 4.
bool JsonReader::has_next_element(bool& first, bool& has) {
  int c = peek_ws();
  if (c < 0) return fail_peek(SyntaxCode::EofWhileParsingList);
  if (c == ']') {
    has = false;
    return true;
  }
  if (first) {
    first = false;
    has = true;
    return true;
  }
  if (c != ',') return fail_peek(SyntaxCode::ExpectedListCommaOrEnd);
  eat();
  c = peek_ws();
  // A ']' right after a comma is a trailing comma, as in "[1,]".
  if (c == ']') return fail_peek(SyntaxCode::TrailingComma);
  if (c < 0) return fail_peek(SyntaxCode::EofWhileParsingValue);
  has = true;
  return true;
}

bool JsonReader::has_next_key(bool& first, bool& has) {
  int c = peek_ws();
  if (c < 0) return fail_peek(SyntaxCode::EofWhileParsingObject);
  if (c == '}') {
    has = false;
    return true;
  }
  if (first) {
    first = false;
    // The first entry must start with a quote: "{1:2}" and "{,}" both fail here.
    if (c != '"') return fail_peek(SyntaxCode::KeyMustBeAString);
    has = true;
    return true;
  }
  if (c != ',') return fail_peek(SyntaxCode::ExpectedObjectCommaOrEnd);
  eat();
  c = peek_ws();
  if (c == '"') {
    has = true;
    return true;
  }
  if (c == '}') return fail_peek(SyntaxCode::TrailingComma);
  if (c < 0) return fail_peek(SyntaxCode::EofWhileParsingValue);
  return fail_peek(SyntaxCode::KeyMustBeAString);
}

bool JsonReader::read_key(std::string& key) {
  // has_next_key has already checked that the cursor is at the opening quote.
  eat();
  return parse_string_body(key);
}

bool JsonReader::read_colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_peek(c < 0 ? SyntaxCode::EofWhileParsingObject : SyntaxCode::ExpectedColon);
}

// Besides the normal close, this serves finish_seq when a record's array form stops before the
// list does. Given [1,2,3] for a record of two fields, it finds ',' and then '3', which is
// TrailingCharacters.
bool JsonReader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    c = peek_ws();
    // A comma before the ']' is a trailing comma; a further element is trailing characters.
    return fail_peek(c == ']' ? SyntaxCode::TrailingComma : SyntaxCode::TrailingCharacters);
  }
  return fail_peek(c < 0 ? SyntaxCode::EofWhileParsingList : SyntaxCode::TrailingCharacters);
}

bool JsonReader::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek(SyntaxCode::TrailingComma);
  return fail_peek(c < 0 ? SyntaxCode::EofWhileParsingObject : SyntaxCode::TrailingCharacters);
}

bool JsonReader::end_document() {
  // Anything but whitespace after the single top-level value is refused.
  if (peek_ws() >= 0) return fail_peek(SyntaxCode::TrailingCharacters);
  return true;
}

bool JsonReader::begin_seq() {
  const int c = peek_ws();
  if (c < 0) return fail_peek(SyntaxCode::EofWhileParsingValue);
  // Expects the record's array form, so a value that is not a list is named in an "expected a
  // sequence" type error.
  if (c != '[') return invalid_type("a sequence");
  if (!enter()) return false;
  eat();
  return true;
}

bool JsonReader::finish_seq(bool ok) {
  leave();
  // A failure inside the list is recorded first, and set_error keeps it, so whatever end_seq
  // reports is dropped.
  const bool closed = end_seq();  // runs after a failure too; its own report is then ignored
  if (!ok || !closed) {
    // Gives a data error from an element the position where the list stopped.
    fix_position();
    return false;
  }
  return true;
}

std::expected<nlohmann::json, std::string> parse_document(std::string_view text) {
  JsonReader reader(text);
  nlohmann::json value;
  // Parses one complete JSON text as an untyped value. Errors carry the line and column but no
  // path.
  if (!reader.read_any(value) || !reader.end_document()) return std::unexpected(reader.describe_without_path());
  return value;
}

}  // namespace scheduler::app::decode
