/*
 * Splits SQL text into tokens that together cover it byte for byte, so a caller can find
 * placeholders and print the statement back unchanged except that `!=` becomes `<>`. Lexer::next
 * reads one token at the current offset and moves past it. tokenize drives it to the end and stops
 * at the first unterminated literal, quoted identifier or comment. Tokens are views into the
 * input, not copies. print and unquoted then work on single tokens: print writes a token out,
 * unquoted strips its quotes and resolves its escapes.
 */
#include "db/sql_tokenizer.hpp"

#include <fmt/format.h>

namespace scheduler::db::sql_tokenizer {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes of multi-byte UTF-8 sequences belong to identifiers, as in PostgreSQL.
bool is_word_start(char c) { return is_alpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
// `$` may continue a word but never starts one, so `$1` and `$tag$` reach their own branches.
bool is_word_char(char c) { return is_word_start(c) || is_digit(c) || c == '$'; }

// The reported offset is where the construct opened, not where the input ran out.
std::unexpected<TokenizeError> unterminated(std::string_view what, std::size_t offset) {
  return std::unexpected(TokenizeError{fmt::format("unterminated {} at offset {}", what, offset), offset});
}

}  // namespace

std::expected<Token, TokenizeError> Lexer::next() {
  const std::string_view s = sql_;
  const std::size_t n = s.size();
  const std::size_t start = pos_;
  // Lookahead past the end reads as '\0', which no branch matches, so checks such as `at(start +
  // 1)` need no bounds test.
  auto at = [&](std::size_t i) -> char { return i < n ? s[i] : '\0'; };
  auto make = [&](TokenKind kind, std::size_t end) {
    pos_ = end;
    return Token{kind, s.substr(start, end - start)};
  };

  // Unchecked read, which is why next() requires !done().
  char c = s[start];

  if (is_space(c)) {
    std::size_t i = start + 1;
    while (i < n && is_space(s[i])) ++i;
    return make(TokenKind::Whitespace, i);
  }

  if (c == '-' && at(start + 1) == '-') {
    // The token stops before the newline, which then becomes a whitespace token of its own.
    std::size_t end = s.find('\n', start);
    return make(TokenKind::LineComment, end == std::string_view::npos ? n : end);
  }

  if (c == '/' && at(start + 1) == '*') {
    int depth = 1;
    std::size_t i = start + 2;
    while (i < n && depth > 0) {
      if (s[i] == '*' && at(i + 1) == '/') {
        --depth;
        i += 2;
      } else if (s[i] == '/' && at(i + 1) == '*') {
        ++depth;
        i += 2;
      } else {
        ++i;
      }
    }
    if (depth > 0) return unterminated("block comment", start);
    return make(TokenKind::BlockComment, i);
  }

  // Quoted text whose closing quote is escaped by doubling it; `backslash`
  // also lets a backslash escape the next character (E'...' literals).
  auto quoted = [&](std::size_t open, char quote, bool backslash) -> std::expected<std::size_t, TokenizeError> {
    std::size_t i = open + 1;
    while (i < n) {
      if (backslash && s[i] == '\\') {
        i += 2;
      } else if (s[i] == quote) {
        if (at(i + 1) == quote) {
          i += 2;
        } else {
          // Returns the offset just past the closing quote. For "'it''s' x" the doubled quote is
          // stepped over and the result is 7.
          return i + 1;
        }
      } else {
        ++i;
      }
    }
    return std::unexpected(TokenizeError{});
  };

  if (c == '\'') {
    auto end = quoted(start, '\'', false);
    if (!end) return unterminated("string literal", start);
    return make(TokenKind::String, *end);
  }
  if ((c == 'E' || c == 'e') && at(start + 1) == '\'') {
    // The quote scan starts at the quote after the E, so the token text still includes the E.
    auto end = quoted(start + 1, '\'', true);
    if (!end) return unterminated("string literal", start);
    return make(TokenKind::String, *end);
  }
  if (c == '"' || c == '`') {
    auto end = quoted(start, c, false);
    if (!end) return unterminated("quoted identifier", start);
    return make(TokenKind::QuotedIdentifier, *end);
  }

  if (c == '?') {
    std::size_t i = start + 1;
    while (i < n && is_digit(s[i])) ++i;
    return make(TokenKind::Placeholder, i);
  }

  if (c == '$') {
    if (is_digit(at(start + 1))) {
      std::size_t i = start + 1;
      while (i < n && is_digit(s[i])) ++i;
      return make(TokenKind::Placeholder, i);
    }
    // $tag$ opens a dollar-quoted literal closed by the same tag.
    std::size_t i = start + 1;
    if (at(i) == '$' || is_word_start(at(i))) {
      while (i < n && s[i] != '$' && (is_word_char(s[i]))) ++i;
      if (at(i) == '$') {
        std::string_view tag = s.substr(start, i + 1 - start);
        // The tag includes both dollar signs, so "$x$ a $ b $x$" closes only at the second "$x$",
        // and the lone `$` inside stays content.
        std::size_t close = s.find(tag, i + 1);
        if (close == std::string_view::npos) return unterminated("dollar-quoted string", start);
        return make(TokenKind::String, close + tag.size());
      }
    }
    // A `$` that opens neither a placeholder nor a tagged literal stands alone as an operator.
    return make(TokenKind::Operator, start + 1);
  }

  if (is_digit(c) || (c == '.' && is_digit(at(start + 1)))) {
    std::size_t i = start;
    while (i < n && is_digit(s[i])) ++i;
    // "1." and ".5" are both numbers, because the digits after the point may be absent.
    if (at(i) == '.') {
      ++i;
      while (i < n && is_digit(s[i])) ++i;
    }
    // An exponent is taken only if digits follow, with an optional sign. "1e5" and "2.5E-3" are
    // single numbers, while in "1e" the `e` starts a separate word.
    if ((at(i) == 'e' || at(i) == 'E') &&
        (is_digit(at(i + 1)) || ((at(i + 1) == '+' || at(i + 1) == '-') && is_digit(at(i + 2))))) {
      i += 2;
      while (i < n && is_digit(s[i])) ++i;
    }
    return make(TokenKind::Number, i);
  }

  if (is_word_start(c)) {
    std::size_t i = start + 1;
    while (i < n && is_word_char(s[i])) ++i;
    return make(TokenKind::Word, i);
  }

  // Operators: the common two- and three-character ones stay whole; `?` is
  // never part of one, so a placeholder always stands alone.
  static constexpr std::string_view kLong[] = {"->>", "::", "<=", ">=", "<>", "!=", "||", "->", "=>", "=="};
  // "->>" is listed before "->", so the longer operator wins. Anything unmatched becomes a
  // one-character operator.
  for (std::string_view op : kLong) {
    if (s.substr(start, op.size()) == op) return make(TokenKind::Operator, start + op.size());
  }
  return make(TokenKind::Operator, start + 1);
}

std::expected<std::vector<Token>, TokenizeError> tokenize(std::string_view sql) {
  std::vector<Token> tokens;
  Lexer lexer(sql);
  while (!lexer.done()) {
    auto token = lexer.next();
    // Tokens read before the error are discarded, and only the error comes back.
    if (!token) return std::unexpected(std::move(token.error()));
    tokens.push_back(*token);
  }
  return tokens;
}

void print(const Token& token, std::string& out) {
  // Literals and quoted identifiers are kept as written: their only escapes
  // are doubled quotes (and backslashes in E'...'), which is exactly how they
  // would be escaped again.
  if (token.kind == TokenKind::Operator && token.text == "!=") {
    out.append("<>");
    return;
  }
  out.append(token.text);
}

std::string unquoted(const Token& token) {
  std::string_view t = token.text;
  // Only single-quoted literals and quoted identifiers take this path. E'...' and dollar-quoted
  // literals are handled below.
  if (token.kind == TokenKind::QuotedIdentifier || (token.kind == TokenKind::String && t.front() == '\'')) {
    char quote = t.front();
    std::string value;
    // Runs between the outer quotes and keeps one quote of each doubled pair, so "'it''s'" gives
    // it's.
    for (std::size_t i = 1; i + 1 < t.size(); ++i) {
      value.push_back(t[i]);
      if (t[i] == quote) ++i;  // the second quote of a doubled pair
    }
    return value;
  }
  if (token.kind == TokenKind::String && (t.front() == 'E' || t.front() == 'e')) {
    std::string value;
    // Starts at 2 to skip the E and the opening quote, and stops before the closing quote.
    for (std::size_t i = 2; i + 1 < t.size(); ++i) {
      char c = t[i];
      if (c == '\\' && i + 2 < t.size()) {
        char e = t[++i];
        switch (e) {
          case 'n': value.push_back('\n'); break;
          case 't': value.push_back('\t'); break;
          case 'r': value.push_back('\r'); break;
          case 'b': value.push_back('\b'); break;
          case 'f': value.push_back('\f'); break;
          default: value.push_back(e); break;
        }
      } else {
        value.push_back(c);
        if (c == '\'') ++i;
      }
    }
    return value;
  }
  if (token.kind == TokenKind::String && t.front() == '$') {
    // The tag length includes both dollars. For "$$abc$$" it is 2 and the value is "abc"; for
    // "$t$x$t$" it is 3 and the value is "x".
    std::size_t tag_len = t.find('$', 1) + 1;
    return std::string(t.substr(tag_len, t.size() - 2 * tag_len));
  }
  return std::string(t);
}

}  // namespace scheduler::db::sql_tokenizer
