#pragma once

// Request decoding: JSON bodies, query strings and path parameters become
// typed request records, or a plain-text rejection that ends the request
// before its handler runs.
//
// A record is a plain struct that lists its fields once, in declaration
// order, through a static `record()` description:
//
//   struct CreateProjectRequest {
//     std::string name;
//     std::string path;
//     static const decode::RecordDesc& record();
//   };
//   const decode::RecordDesc& CreateProjectRequest::record() {
//     static constexpr decode::FieldDesc fields[] = {
//         decode::field<&CreateProjectRequest::name>("name"),
//         decode::field<&CreateProjectRequest::path>("path"),
//     };
//     static constexpr decode::RecordDesc desc{"CreateProjectRequest", fields};
//     return desc;
//   }
//
// The member's type gives the field's kind: std::string (text), std::int64_t
// (integer), bool, nlohmann::json (any value, null included), vectors of
// texts, integers or JSON values, another record or a vector of records, each either
// plain (required), std::optional (absent and null are none) or Clearable
// (absent: unchanged, null: clear). `defaulted` marks a field that may be left
// out, also at the end of the array form, keeping the member's initial value.
//
// A JSON body is read as an object (keys matched exactly, unknown keys read
// and dropped, a key given twice refused) or as an array holding the fields
// in declaration order.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/decode/json_reader.hpp"
#include "app/http.hpp"

namespace scheduler::app::decode {

// The largest request body the server buffers (2 MiB).
inline constexpr std::size_t kBodyLimit = 2'097'152;

// A request that did not decode: the status and the plain-text body to answer.
struct Rejection {
  int status = 400;
  std::string body;

  Response to_response() const { return Response::text(status, body); }
  bool operator==(const Rejection&) const = default;
};

// 413 for a body over kBodyLimit.
Rejection body_too_large();
// 400 for a body that could not be read; `cause` says why.
Rejection body_unreadable(std::string_view cause);
// 415 for a request without a JSON content type.
Rejection missing_json_content_type();
// The answer to a request whose body goes past kBodyLimit; the server stops
// reading it there. Every body the REST API (/api/...) takes is JSON, and its
// content type is judged before the body is read, so a REST request without a
// JSON content type gets the 415 it would have got with a small body. Other
// routes (/rpc, /mcp) take the body as it comes: 413.
Rejection body_over_limit(const Request& request);
// "application/json" or "application/<anything>+json", parameters allowed,
// letter case ignored.
bool is_json_content_type(std::optional<std::string_view> content_type);

// A field that a PATCH body may leave alone (key absent), clear (null) or set.
template <class T>
class Clearable {
 public:
  bool unchanged() const { return state_ == State::Unchanged; }
  bool cleared() const { return state_ == State::Clear; }
  bool is_set() const { return state_ == State::Set; }
  // REQUIRES: is_set()
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }

  void clear() {
    state_ = State::Clear;
    value_ = T{};
  }
  T& set() {
    state_ = State::Set;
    return value_;
  }
  void set(T value) {
    state_ = State::Set;
    value_ = std::move(value);
  }

 private:
  enum class State : std::uint8_t { Unchanged, Clear, Set };
  State state_ = State::Unchanged;
  T value_{};
};

// What an absent key (or a missing trailing array element) means.
enum class Presence : std::uint8_t {
  Required,           // "missing field" / "invalid length"
  Optional,           // none; the array form still needs the element
  OptionalDefaulted,  // none, also when the array form ends early
  Defaulted,          // the member's initial value, also when the array form ends early
  Clearable,          // unchanged; the array form still needs the element
};

// Why a query or path value did not parse.
enum class TextError : std::uint8_t { None, EmptyInteger, InvalidDigit, PosOverflow, NegOverflow, InvalidBool };

struct FieldDesc {
  std::string_view key;
  Presence presence;
  bool (*read_json)(JsonReader& reader, void* record);
  // Fills the field from query or path text; null for kinds text cannot hold.
  TextError (*read_text)(std::string_view text, void* record);
  std::string_view text_type;  // named in path errors: "i64", "bool", "String"
};

// Texts of a record, and the strings inside its JSON values, refuse U+0000
// unless the record says they may hold it: those of the worker protocol carry
// agent output, which is kept as it came.
enum class NulInText : std::uint8_t { Refused, Allowed };

struct RecordDesc {
  constexpr RecordDesc(std::string_view record_name, std::span<const FieldDesc> record_fields,
                       NulInText nul = NulInText::Refused)
      : name(record_name), fields(record_fields), nul_in_text(nul) {}

  std::string_view name;
  std::span<const FieldDesc> fields;
  // Judged for the record a body, query or path is decoded into; the records
  // nested in it follow that choice.
  NulInText nul_in_text;
};

// The description of a record that cannot carry a `record()` member (a plain
// struct shared with the worker program) is given by specialising this with a
// `static const RecordDesc& get()`.
template <class R>
struct RecordOf;

template <class R>
concept HasRecordMember = requires {
  { R::record() } -> std::same_as<const RecordDesc&>;
};
template <class R>
concept HasRecordOf = requires {
  { RecordOf<R>::get() } -> std::same_as<const RecordDesc&>;
};

template <class R>
concept Record = std::default_initializable<R> && (HasRecordMember<R> || HasRecordOf<R>);

// A member type that reads its own JSON value from the reader (a JSON field
// with more to keep than the value, such as a JSON-RPC id's number text).
template <class T>
concept ReadsItself = std::default_initializable<T> && requires(JsonReader& r, T& out) {
  { T::read_json(r, out) } -> std::same_as<bool>;
};

template <Record R>
const RecordDesc& record_of() {
  if constexpr (HasRecordMember<R>) {
    return R::record();
  } else {
    return RecordOf<R>::get();
  }
}

// "struct Name" and "struct Name with N elements".
std::string expectation_text(const RecordDesc& record);
std::string length_text(const RecordDesc& record);

// ---- The engine over type-erased records.

// One record value (object or array form) at the reader's cursor.
bool read_record(JsonReader& reader, const RecordDesc& desc, void* record);
std::optional<Rejection> decode_body_into(std::optional<std::string_view> content_type, std::string_view body,
                                          const RecordDesc& desc, void* record);
// Decodes a whole text with no HTTP framing; the error is the reader's message.
std::optional<std::string> decode_text_into(std::string_view text, const RecordDesc& desc, void* record);
std::optional<Rejection> decode_query_into(std::string_view query, const RecordDesc& desc, void* record);
std::optional<Rejection> decode_path_into(const PathParams& params, const RecordDesc& desc, void* record);

// A decimal integer with an optional sign, within the signed 64-bit range.
TextError parse_i64_text(std::string_view text, std::int64_t& out);
// Exactly "true" or "false".
TextError parse_bool_text(std::string_view text, bool& out);

namespace detail {

template <class>
struct member_pointer;
template <class C, class M>
struct member_pointer<M C::*> {
  using record_type = C;
  using value_type = M;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_clearable_v = false;
template <class T>
inline constexpr bool is_clearable_v<Clearable<T>> = true;

template <class T>
struct unwrapped {
  using type = T;
};
template <class T>
struct unwrapped<std::optional<T>> {
  using type = T;
};

inline bool read_value(JsonReader& r, std::string& out) { return r.read_string(out); }
inline bool read_value(JsonReader& r, std::int64_t& out) { return r.read_i64(out); }
inline bool read_value(JsonReader& r, bool& out) { return r.read_bool(out); }
inline bool read_value(JsonReader& r, nlohmann::json& out) { return r.read_any(out); }
inline bool read_value(JsonReader& r, std::vector<std::string>& out) { return r.read_string_list(out); }
inline bool read_value(JsonReader& r, std::vector<nlohmann::json>& out) { return r.read_json_list(out); }
inline bool read_value(JsonReader& r, std::vector<std::int64_t>& out) {
  return r.read_seq([&] { return r.read_i64(out.emplace_back()); });
}
template <Record R>
bool read_value(JsonReader& r, R& out) {
  return read_record(r, record_of<R>(), &out);
}
template <ReadsItself T>
bool read_value(JsonReader& r, T& out) {
  return T::read_json(r, out);
}
template <Record R>
bool read_value(JsonReader& r, std::vector<R>& out) {
  return r.read_seq([&] { return read_value(r, out.emplace_back()); });
}

template <auto Member>
bool read_member(JsonReader& r, void* record) {
  using P = member_pointer<decltype(Member)>;
  using T = typename P::value_type;
  T& m = static_cast<typename P::record_type*>(record)->*Member;
  if constexpr (is_optional_v<T> || is_clearable_v<T>) {
    bool is_null = false;
    if (!r.read_null(is_null)) return false;
    if (is_null) {
      if constexpr (is_optional_v<T>) {
        m.reset();
      } else {
        m.clear();
      }
      return true;
    }
    if constexpr (is_optional_v<T>) {
      return read_value(r, m.emplace());
    } else {
      return read_value(r, m.set());
    }
  } else {
    return read_value(r, m);
  }
}

inline TextError read_text_value(std::string_view text, std::string& out) {
  out.assign(text);
  return TextError::None;
}
inline TextError read_text_value(std::string_view text, std::int64_t& out) { return parse_i64_text(text, out); }
inline TextError read_text_value(std::string_view text, bool& out) { return parse_bool_text(text, out); }

template <class T>
inline constexpr bool text_readable_v =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, bool>;

template <auto Member>
TextError read_member_text(std::string_view text, void* record) {
  using P = member_pointer<decltype(Member)>;
  using T = typename P::value_type;
  T& m = static_cast<typename P::record_type*>(record)->*Member;
  if constexpr (is_optional_v<T>) {
    return read_text_value(text, m.emplace());
  } else {
    return read_text_value(text, m);
  }
}

template <auto Member>
constexpr FieldDesc make_field(std::string_view key, Presence presence) {
  using T = typename member_pointer<decltype(Member)>::value_type;
  using V = typename unwrapped<T>::type;
  TextError (*text)(std::string_view, void*) = nullptr;
  if constexpr (text_readable_v<V>) text = &read_member_text<Member>;
  std::string_view type_name = "String";
  if constexpr (std::is_same_v<V, std::int64_t>) type_name = "i64";
  if constexpr (std::is_same_v<V, bool>) type_name = "bool";
  return FieldDesc{key, presence, &read_member<Member>, text, type_name};
}

}  // namespace detail

// A field whose presence follows from its member type.
template <auto Member>
constexpr FieldDesc field(std::string_view key) {
  using T = typename detail::member_pointer<decltype(Member)>::value_type;
  constexpr Presence presence = detail::is_optional_v<T>    ? Presence::Optional
                                : detail::is_clearable_v<T> ? Presence::Clearable
                                                            : Presence::Required;
  return detail::make_field<Member>(key, presence);
}

// A field that may be left out, keeping the member's initial value.
template <auto Member>
constexpr FieldDesc defaulted(std::string_view key) {
  using T = typename detail::member_pointer<decltype(Member)>::value_type;
  static_assert(!detail::is_clearable_v<T>, "a clearable field has no default");
  return detail::make_field<Member>(key, detail::is_optional_v<T> ? Presence::OptionalDefaulted : Presence::Defaulted);
}

// ---- Entry points.

// The request's JSON body: 415 without a JSON content type, 400 for malformed
// JSON, 422 for JSON that does not fit the record.
template <Record R>
std::expected<R, Rejection> decode_json(const Request& request) {
  R record{};
  if (auto rejected = decode_body_into(request.headers.find("content-type"), request.body, record_of<R>(), &record)) {
    return std::unexpected(std::move(*rejected));
  }
  return record;
}

// A whole JSON text, without content-type check or HTTP wording: the error is
// the reader's message ("missing field `method` at line 1 column 20").
template <Record R>
std::expected<R, std::string> decode_json_text(std::string_view text) {
  R record{};
  if (auto error = decode_text_into(text, record_of<R>(), &record)) return std::unexpected(std::move(*error));
  return record;
}

// A raw query string (the text after "?", empty when there is none): 400
// "Failed to deserialize query string: ..." on failure.
template <Record R>
std::expected<R, Rejection> decode_query(std::string_view query) {
  R record{};
  if (auto rejected = decode_query_into(query, record_of<R>(), &record)) return std::unexpected(std::move(*rejected));
  return record;
}

// The matched route's parameters: 400 "Invalid URL: ..." on failure.
template <Record R>
std::expected<R, Rejection> decode_path(const PathParams& params) {
  R record{};
  if (auto rejected = decode_path_into(params, record_of<R>(), &record)) return std::unexpected(std::move(*rejected));
  return record;
}

}  // namespace scheduler::app::decode
