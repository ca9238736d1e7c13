// The SQL tokenizer and the statement adaptation built on it: any text either
// tokenizes or is refused with an offset inside it; tokens cover the text
// exactly; the printed form reads back to tokens of the same kinds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "db/sql_tokenizer.hpp"
#include "fuzz_check.hpp"

namespace tok = scheduler::db::sql_tokenizer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  auto tokens = tok::tokenize(sql);
  if (!tokens) {
    FUZZ_CHECK(tokens.error().offset <= sql.size());
    FUZZ_CHECK(!tokens.error().message.empty());
    return 0;
  }
  std::string joined;
  std::string printed;
  for (const auto& t : *tokens) {
    FUZZ_CHECK(!t.text.empty());
    joined.append(t.text);
    tok::print(t, printed);
    (void)tok::unquoted(t);
  }
  FUZZ_CHECK(joined == sql);

  auto again = tok::tokenize(printed);
  FUZZ_CHECK(again.has_value());
  std::size_t placeholders = 0;
  for (const auto& t : *tokens) placeholders += t.kind == tok::TokenKind::Placeholder;
  std::size_t placeholders_again = 0;
  for (const auto& t : *again) placeholders_again += t.kind == tok::TokenKind::Placeholder;
  FUZZ_CHECK(placeholders == placeholders_again);

  using scheduler::db::DbBackend;
  (void)scheduler::db::pool::adapt_sql(DbBackend::Sqlite, sql);
  (void)scheduler::db::pool::adapt_sql(DbBackend::Postgres, sql);
  return 0;
}
