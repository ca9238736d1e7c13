#pragma once

// A streaming JSON reader for request bodies. It reads values straight into
// the typed request records (see decode.hpp) instead of building a document
// first. A body that reads cleanly costs one pass; one that does not fit its
// record is checked whole once more (skip_value), so that a malformed body is
// refused as malformed even where a wrong type comes before the bad syntax.
//
// Error texts and their "at line L column C" suffix follow the serde-style
// readers the API's clients already know ("expected value at line 1 column 2",
// "missing field `name` at line 1 column 2"); the location of the offending
// value is given as a path of keys and indices ("parts[2]", "a.b", "?" where a
// position has no name). Nesting is bounded (127 levels), strings must be
// valid UTF-8, and no input makes the reader recurse deeper than that bound.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace scheduler::app::decode {

// How the HTTP layer classes a failure: malformed JSON (Syntax, Eof) answers
// 400, well-formed JSON that does not fit the record (Data) answers 422, and
// text that fits but that no stored field may hold (Refused) answers 400.
enum class ErrorCategory : std::uint8_t { Syntax, Eof, Data, Refused };

// The cause given for a text field holding U+0000: PostgreSQL cannot store
// it in a text column and C strings end at it, so client text never carries
// one into the server.
inline constexpr std::string_view kNulInTextMessage = "text must not contain a NUL character (U+0000)";

enum class SyntaxCode : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view syntax_message(SyntaxCode code);

// One step of the path to the offending value.
struct PathSegment {
  enum class Kind : std::uint8_t { Key, Index, Unknown };
  Kind kind = Kind::Unknown;
  std::string key;
  std::size_t index = 0;
};

struct ReadError {
  ErrorCategory category = ErrorCategory::Syntax;
  std::string message;
  bool has_position = false;
  std::size_t position = 0;  // byte offset that line and column are computed from
  // Innermost first: segments are added while the error travels outwards.
  std::vector<PathSegment> path;
};

// A JSON number as read: non-negative integers, negative integers (-0 is the
// signed 0) and everything else (fractions, exponents, integers beyond 64 bits).
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view input) : input_(input) {}

  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // ---- Cursor

  // Skips white space; the next byte, or -1 at the end of the input.
  int peek_ws() {
    while (pos_ < input_.size()) {
      const char c = input_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  int peek() const { return pos_ < input_.size() ? static_cast<unsigned char>(input_[pos_]) : -1; }
  void eat() { ++pos_; }

  // Whether texts holding U+0000 are refused (off by default): strings read
  // as texts, and the strings and keys inside JSON values, whose texts
  // handlers take out and store or look up as well.
  void set_refuse_nul(bool refuse) { refuse_nul_ = refuse; }

  // ---- Errors. The first error wins: later reports are ignored, so that
  // cleanup steps run after a failure cannot replace it. Each returns false.

  // At the current offset (after the bytes consumed so far).
  bool fail(SyntaxCode code);
  // At the byte about to be read.
  bool fail_peek(SyntaxCode code);
  // A record-level error; it gets its position from fix_position().
  bool fail_data(std::string message);
  // Gives a pending error without position the current offset.
  void fix_position();

  bool failed() const { return failed_; }
  const ReadError& error() const { return error_; }

  // Path steps, added from the inside out while an error travels outwards.
  void push_key(std::string key);
  void push_index(std::size_t index);
  void push_unknown();

  // "path: message at line L column C", the path left out when it names
  // nothing.
  std::string describe() const;
  // "message at line L column C" without the path.
  std::string describe_without_path() const;

  // ---- Typed values, each preceded by optional white space.

  // The head of an optional value: a null is consumed and reported.
  bool read_null(bool& is_null);
  bool read_string(std::string& out);
  bool read_i64(std::int64_t& out);
  bool read_bool(bool& out);
  // Any JSON value; keys given twice keep the last value.
  bool read_any(nlohmann::json& out);
  // As read_any, except that a number is not converted: its text is kept in
  // `number_text` (checked against the number grammar, of any magnitude) and
  // `out` is left alone. Other values leave `number_text` untouched.
  bool read_any_keeping_number_text(nlohmann::json& out, std::string& number_text);
  bool read_string_list(std::vector<std::string>& out);
  bool read_json_list(std::vector<nlohmann::json>& out);
  // Reads one well-formed value and drops it (keys a record does not define,
  // and the check of a whole body before it is matched to its record).
  bool skip_value();
  // Fails with an "invalid type" error describing the value at the cursor.
  bool invalid_type(std::string_view expected);

  // ---- Containers, for the record decoder.

  // Enters one nesting level; fails at the level that exhausts the budget.
  bool enter();
  void leave() { ++remaining_depth_; }
  // After "[" or a previous element: whether another element follows.
  bool has_next_element(bool& first, bool& has);
  // After "{" or a previous member: whether another key follows.
  bool has_next_key(bool& first, bool& has);
  // Reads the key announced by has_next_key.
  bool read_key(std::string& key);
  bool read_colon();
  bool end_seq();
  bool end_map();
  // Only white space may follow the document.
  bool end_document();

  // Opens an array for a list value ("a sequence" when something else is there).
  bool begin_seq();
  // Closes a list value opened by begin_seq; `ok` says whether its elements read.
  bool finish_seq(bool ok);

  // A list value: `element` reads one element and returns false on failure.
  template <class ElementFn>
  bool read_seq(ElementFn&& element) {
    if (!begin_seq()) return false;
    bool first = true;
    bool ok = true;
    for (std::size_t i = 0;; ++i) {
      bool has = false;
      if (!has_next_element(first, has)) {
        push_index(i);
        ok = false;
        break;
      }
      if (!has) break;
      if (!element()) {
        push_index(i);
        ok = false;
        break;
      }
    }
    return finish_seq(ok);
  }

 private:
  bool set_error(ErrorCategory category, std::string message, bool has_position, std::size_t position);
  bool parse_ident(std::string_view rest);
  // Fails with the Refused error when `text` holds U+0000 and that is refused.
  bool accept_text(std::string_view text);
  bool parse_string_body(std::string& out);
  bool parse_escape(std::string& out);
  bool decode_hex4(std::uint16_t& out);
  bool parse_number(bool positive, Number& out);
  bool scan_number();
  bool skip_string_body();
  bool skip_array();
  bool skip_object();
  std::string key_at_offset(std::size_t at) const;
  bool read_array(nlohmann::json& out);
  bool read_object(nlohmann::json& out);

  std::string_view input_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
  bool refuse_nul_ = false;
  bool failed_ = false;
  ReadError error_;
};

// Reads text as one complete JSON document (white space around it allowed).
// On failure the error is "message at line L column C".
std::expected<nlohmann::json, std::string> parse_document(std::string_view text);

// Texts used inside error messages, exposed for tests.
// "floating point `2.5`", "integer `5`", "string \"a\"", ...
std::string describe_number(const Number& n);
// The string as a debug literal: quoted, with \n, \t, \", \\ and control
// characters escaped.
std::string debug_string(std::string_view text);

}  // namespace scheduler::app::decode
