/*
 * Tests the SQL tokenizer. It splits text into typed tokens and tells placeholders (?, ?N, $N)
 * apart from question marks inside strings, quoted identifiers and comments. It reads PostgreSQL
 * E-strings and dollar-quoted strings. Printing the tokens back reproduces the input, except that
 * != becomes <>, and unquoted strips quoting and resolves escapes. Unclosed constructs fail with a
 * message that gives the offset where the construct opened. kinds_of and printed both record a
 * failed tokenize as a test failure and return empty output.
 */
#include "db/sql_tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace scheduler::db::sql_tokenizer {
namespace {

using Kinds = std::vector<std::pair<TokenKind, std::string>>;

// Whitespace tokens are dropped, so the expected lists name only the meaningful tokens.
Kinds kinds_of(std::string_view sql) {
  auto tokens = tokenize(sql);
  EXPECT_TRUE(tokens.has_value()) << tokens.error().message;
  Kinds out;
  if (!tokens) return out;
  for (const auto& t : *tokens) {
    if (t.kind != TokenKind::Whitespace) out.emplace_back(t.kind, std::string(t.text));
  }
  return out;
}

// Each token's print appends to out, so the concatenation should equal the input text.
std::string printed(std::string_view sql) {
  auto tokens = tokenize(sql);
  EXPECT_TRUE(tokens.has_value());
  std::string out;
  if (tokens) {
    for (const auto& t : *tokens) print(t, out);
  }
  return out;
}

TEST(SqlTokenizer, SplitsIntoTokenClasses) {
  EXPECT_EQ(kinds_of("SELECT \"a?b\", `c``d`, 'it''s?', x1_$y FROM t WHERE n >= 1.5e3 AND m::text <> ?12 -- why?\n"
                     "/* a /* nested */ ? */ $1 != ?"),
            (Kinds{{TokenKind::Word, "SELECT"},
                   {TokenKind::QuotedIdentifier, "\"a?b\""},
                   {TokenKind::Operator, ","},
                   {TokenKind::QuotedIdentifier, "`c``d`"},
                   {TokenKind::Operator, ","},
                   {TokenKind::String, "'it''s?'"},
                   {TokenKind::Operator, ","},
                   {TokenKind::Word, "x1_$y"},
                   {TokenKind::Word, "FROM"},
                   {TokenKind::Word, "t"},
                   {TokenKind::Word, "WHERE"},
                   {TokenKind::Word, "n"},
                   {TokenKind::Operator, ">="},
                   {TokenKind::Number, "1.5e3"},
                   {TokenKind::Word, "AND"},
                   {TokenKind::Word, "m"},
                   {TokenKind::Operator, "::"},
                   {TokenKind::Word, "text"},
                   {TokenKind::Operator, "<>"},
                   {TokenKind::Placeholder, "?12"},
                   {TokenKind::LineComment, "-- why?"},
                   {TokenKind::BlockComment, "/* a /* nested */ ? */"},
                   {TokenKind::Placeholder, "$1"},
                   {TokenKind::Operator, "!="},
                   {TokenKind::Placeholder, "?"}}));
}

TEST(SqlTokenizer, PlaceholderBeforeCastStandsAlone) {
  // A ? directly followed by :: becomes its own placeholder, so a cast after a parameter is left
  // intact.
  EXPECT_EQ(kinds_of("x < ?::timestamptz"), (Kinds{{TokenKind::Word, "x"},
                                                   {TokenKind::Operator, "<"},
                                                   {TokenKind::Placeholder, "?"},
                                                   {TokenKind::Operator, "::"},
                                                   {TokenKind::Word, "timestamptz"}}));
  // With no spaces, = and ? still come out as separate tokens.
  EXPECT_EQ(kinds_of("a=?"), (Kinds{{TokenKind::Word, "a"}, {TokenKind::Operator, "="}, {TokenKind::Placeholder, "?"}}));
}

TEST(SqlTokenizer, ReadsPostgresLiterals) {
  // The backslash escapes the quote in the E-string, so its ? stays inside. $$ and $fn$ bodies are
  // one String token each, including the ? and '?' inside them.
  EXPECT_EQ(kinds_of("E'a\\'?' $$ ? $$ $fn$ '?' $fn$"), (Kinds{{TokenKind::String, "E'a\\'?'"},
                                                              {TokenKind::String, "$$ ? $$"},
                                                              {TokenKind::String, "$fn$ '?' $fn$"}}));
}

TEST(SqlTokenizer, PrintsBackTheSameText) {
  // Comments, tabs, a leading-dot number and the empty string must all survive the round trip byte
  // for byte.
  const std::string texts[] = {
      "SELECT id, 'a''b' AS \"q\"\"x\" FROM t -- tail ?\nWHERE x = ? /* ? */\n\tAND y IN (?, ?)",
      "INSERT INTO events (execution_id, session_id) VALUES (?, ?) RETURNING id",
      "SELECT $tag$ it's $tag$, E'\\n', 1.25, .5, 3e-2",
      "",
  };
  for (const auto& sql : texts) EXPECT_EQ(printed(sql), sql);
  // != is the one spelling that print rewrites; every other token is reproduced.
  EXPECT_EQ(printed("a != b AND c!=d"), "a <> b AND c<>d");
}

TEST(SqlTokenizer, UnquotesLiteralsAndIdentifiers) {
  // Doubled quotes collapse to one, E-string escapes resolve (\' to a quote, \n to a newline), and
  // a dollar-quoted body keeps its surrounding spaces.
  auto tokens = tokenize("'it''s' \"a\"\"b\" `c``d` E'x\\'y\\n' $q$ raw $q$");
  ASSERT_TRUE(tokens.has_value());
  std::vector<std::string> values;
  for (const auto& t : *tokens) {
    if (t.kind != TokenKind::Whitespace) values.push_back(unquoted(t));
  }
  EXPECT_EQ(values, (std::vector<std::string>{"it's", "a\"b", "c`d", "x'y\n", " raw "}));
}

TEST(SqlTokenizer, FailsOnUnclosedConstructs) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"SELECT 'abc", "unterminated string literal at offset 7"},
      {"SELECT 'it''s", "unterminated string literal at offset 7"},
      {"SELECT \"abc", "unterminated quoted identifier at offset 7"},
      {"SELECT `abc", "unterminated quoted identifier at offset 7"},
      {"SELECT 1 /* abc", "unterminated block comment at offset 9"},
      {"SELECT 1 /* a /* b */", "unterminated block comment at offset 9"},
      {"SELECT $$abc", "unterminated dollar-quoted string at offset 7"},
      {"SELECT E'a\\'", "unterminated string literal at offset 7"},
  };
  for (const auto& [sql, message] : cases) {
    auto tokens = tokenize(sql);
    ASSERT_FALSE(tokens.has_value()) << sql;
    EXPECT_EQ(tokens.error().message, message) << sql;
  }
}

}  // namespace
}  // namespace scheduler::db::sql_tokenizer
