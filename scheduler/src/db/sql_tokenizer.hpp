#pragma once

// A small SQL tokenizer for a generic dialect: enough to find the `?`
// placeholders of a statement without being fooled by literals, quoted
// identifiers or comments, and to print the statement back with the same
// meaning. Double quotes and backquotes delimit identifiers; single quotes
// delimit literals ('' escapes a quote; E'...' also takes backslash escapes);
// $tag$...$tag$ is a dollar-quoted literal; comments are -- to the end of the
// line and /* ... */ (nesting, as PostgreSQL reads them).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace scheduler::db::sql_tokenizer {

enum class TokenKind {
  Whitespace,
  LineComment,       // "-- ..." without the line end
  BlockComment,      // "/* ... */"
  Word,              // keyword or bare identifier
  QuotedIdentifier,  // "..." or `...`
  String,            // '...', E'...' or $tag$...$tag$
  Number,
  Placeholder,       // ?, ?123, $1
  Operator,          // operators and punctuation
};

// A token refers to the text it was read from, which must outlive it.
struct Token {
  TokenKind kind;
  std::string_view text;  // exactly as written in the source
};

struct TokenizeError {
  std::string message;  // "unterminated string literal at offset 12"
  std::size_t offset;   // where the unterminated construct starts
};

// Reads tokens one at a time; no allocation.
class Lexer {
 public:
  explicit Lexer(std::string_view sql) : sql_(sql) {}

  bool done() const { return pos_ >= sql_.size(); }
  // The next token. REQUIRES: !done().
  std::expected<Token, TokenizeError> next();

 private:
  std::string_view sql_;
  std::size_t pos_ = 0;
};

std::expected<std::vector<Token>, TokenizeError> tokenize(std::string_view sql);

// Appends the printed form of a token: SQL of the same meaning as its source
// text (`!=` is printed as `<>`).
void print(const Token& token, std::string& out);

// The value of a quoted token with its quotes removed and escapes resolved
// (the name of a quoted identifier, the content of a literal); other tokens
// give their text.
std::string unquoted(const Token& token);

}  // namespace scheduler::db::sql_tokenizer
