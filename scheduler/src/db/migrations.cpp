/*
 * Applies the embedded migration files to the pool's database. migrations_for picks the files for
 * one backend by parsing their names and orders them by version. run_migration_list skips every
 * version at or below the highest recorded one. apply_version rewrites each remaining text for the
 * backend, splits it into statements and runs them in one transaction on a single leased
 * connection, with SQLite foreign keys switched off around the listed versions. Applying stops at
 * the first version that fails. The type-name rewrites work on tokens, so string literals and
 * comments keep those words as written.
 */
#include "db/migrations.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "db/sql_tokenizer.hpp"
#include "support/log.hpp"

namespace scheduler::db::migrations {

namespace {

constexpr std::string_view kTarget = "scheduler::db::migrations";

// The SQLite texts of these versions rebuild a table that other tables point
// to. Dropping the old table with enforcement on would cascade into, null out
// or refuse on the rows that point to it, so enforcement is off around them.
constexpr int kForeignKeyOffVersions[] = {2, 5, 14, 17};

// Only SQLite qualifies; on PostgreSQL the same version numbers run with enforcement unchanged.
bool needs_foreign_keys_off(DbBackend backend, int version) {
  return backend == DbBackend::Sqlite &&
         std::find(std::begin(kForeignKeyOffVersions), std::end(kForeignKeyOffVersions), version) !=
             std::end(kForeignKeyOffVersions);
}

// Replacements do not overlap and go left to right: replacing "-" with "+" in "a-b-c" gives
// "a+b+c", and the text after the last hit is copied as is.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

// Input that is all whitespace gives an empty view, which split_statements uses to drop blank
// lines and empty pieces.
std::string_view trim(std::string_view s) {
  std::size_t first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  std::size_t last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

struct ParsedName {
  int version;
  std::optional<DbBackend> backend;  // none: shared by both backends
};

// "v05_drivers.sqlite.sql" -> {5, Sqlite}; "v01_base.sql" -> {1, none}.
std::optional<ParsedName> parse_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".sql";
  // A name needs the leading v, the .sql suffix, and digits right after the v followed by an
  // underscore; for "v05_drivers.sqlite.sql", from_chars reads 5 and stops at '_'.
  if (name.size() < 2 || name.front() != 'v' || !name.ends_with(kSuffix)) return std::nullopt;
  int version = 0;
  auto [end, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), version);
  if (ec != std::errc() || end == name.data() + 1 || *end != '_') return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  // Only a .sqlite or .postgres just before .sql marks a backend; any other dot in the stem
  // rejects the name, so "v03_a.b.sql" gives nothing.
  if (stem.ends_with(".sqlite")) return ParsedName{version, DbBackend::Sqlite};
  if (stem.ends_with(".postgres")) return ParsedName{version, DbBackend::Postgres};
  if (stem.find('.') != std::string_view::npos) return std::nullopt;
  return ParsedName{version, std::nullopt};
}

// The current schema version: the highest recorded version, or 0 when the
// table is empty or cannot be read (above all: a new database without it).
int current_version(const DbPool& pool) {
  auto lease = pool.acquire();
  if (!lease) return 0;
  auto row = (*lease)->fetch_optional("SELECT MAX(version) AS version FROM schema_migrations");
  if (!row || !*row) return 0;
  auto version = (*row)->opt_i64("version");
  // An empty outer optional is a failed read; an empty inner one is the NULL that MAX gives over
  // an empty table. Either way every version is applied from the first.
  if (!version || !*version) return 0;
  return static_cast<int>(**version);
}

// Runs the statements of one version in one transaction on `conn`. The
// transaction has ended (committed or rolled back) when this returns.
Result<void> apply_in_transaction(Conn& conn, int version, const std::vector<std::string>& statements) {
  auto tx = Transaction::begin(conn);
  if (!tx) {
    return fail(ApiError::database(
        fmt::format("begin migration v{} transaction failed: {}", version, tx.error().message)));
  }
  for (const std::string& statement : statements) {
    // Statements run as plain text with no parameters; the error carries the version, the driver
    // message and a UTF-8-safe excerpt of the statement.
    auto done = conn.execute_raw(statement);
    if (!done) {
      return fail(ApiError::database(fmt::format("run migration failed: v{} statement: {}\nStatement: {}",
                                                 version, done.error().message,
                                                 statement_excerpt(statement))));
    }
  }
  auto committed = tx->commit();
  if (!committed) {
    return fail(
        ApiError::database(fmt::format("commit migration v{} failed: {}", version, committed.error().message)));
  }
  return {};
}

Result<void> apply_version(const DbPool& pool, const Migration& migration) {
  const int version = migration.version;
  const DbBackend backend = pool.backend();
  const std::vector<std::string> statements =
      split_statements(rewrite_for_backend(migration.sql, version, backend));
  const bool foreign_keys_off = needs_foreign_keys_off(backend, version);

  // Every step of the version runs on this one connection: the foreign-key
  // switch is a property of the connection, not of the database.
  auto lease = pool.acquire();
  if (!lease) {
    return fail(ApiError::database(
        fmt::format("acquire connection for migration v{} failed: {}", version, lease.error().message)));
  }
  Conn& conn = **lease;

  if (foreign_keys_off) {
    // Outside the transaction: SQLite ignores this pragma inside one.
    auto off = conn.execute_raw("PRAGMA foreign_keys = OFF");
    if (!off) return fail(ApiError::database(fmt::format("disable foreign_keys failed: {}", off.error().message)));
  }

  Result<void> outcome = apply_in_transaction(conn, version, statements);

  // Re-enabling runs whether or not the version succeeded, so enforcement is also restored after a
  // failed migration.
  if (foreign_keys_off) {
    auto on = conn.execute_raw("PRAGMA foreign_keys = ON");
    if (!on) {
      log::error(kTarget, fmt::format("failed to re-enable foreign_keys: {}", on.error().message));
      // No later user of the pool may inherit a connection without enforcement.
      lease->discard();
      // When the migration itself succeeded, the re-enable failure is the error; otherwise both
      // failures are reported in one message.
      if (outcome) {
        return fail(ApiError::database(
            fmt::format("enable foreign_keys failed after migration v{}: {}", version, on.error().message)));
      }
      return fail(ApiError::database(fmt::format("migration v{} failed: {}; additionally, FK re-enable failed: {}",
                                                 version, outcome.error().display(), on.error().message)));
    }
  }
  return outcome;
}

}  // namespace

Result<void> run_migrations(const DbPool& pool) { return run_migrations_up_to(pool, kCurrentVersion); }

Result<void> run_migrations_up_to(const DbPool& pool, int max_version) {
  std::vector<Migration> list = migrations_for(pool.backend());
  // Versions above max_version are dropped, and the rest keep migrations_for's ascending order.
  std::erase_if(list, [max_version](const Migration& m) { return m.version > max_version; });
  return run_migration_list(pool, list);
}

Result<void> run_migration_list(const DbPool& pool, std::span<const Migration> migrations) {
  // Only the highest recorded version counts: gaps below it are never filled,
  // and a database newer than this program is left as it is.
  const int current = current_version(pool);
  for (const Migration& migration : migrations) {
    // Versions run in list order, and the first failure returns at once, leaving later versions
    // unapplied.
    if (migration.version <= current) continue;
    if (auto applied = apply_version(pool, migration); !applied) return applied;
  }
  return {};
}

std::vector<Migration> migrations_for(DbBackend backend) {
  std::vector<Migration> list;
  for (const support::EmbeddedFile& file : embedded_files()) {
    std::optional<ParsedName> parsed = parse_file_name(file.path);
    // The assert stops on a misnamed embedded file in debug builds; with NDEBUG such a file is
    // skipped.
    assert(parsed && "migration file names are v<version>_<name>[.sqlite|.postgres].sql");
    if (!parsed) continue;
    // A shared file, with no backend, goes to both backends; a backend-specific file goes only to
    // its own.
    if (parsed->backend && *parsed->backend != backend) continue;
    list.push_back(Migration{parsed->version, file.data});
  }
  // stable_sort keeps embedded order among files that carry the same version.
  std::stable_sort(list.begin(), list.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return list;
}

std::string replace_type_name(std::string_view sql, std::string_view from, std::string_view to) {
  auto tokens = sql_tokenizer::tokenize(sql);
  // When tokenizing fails, the text is returned unchanged.
  if (!tokens) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 16);
  for (const sql_tokenizer::Token& token : *tokens) {
    // A token matches only as a whole word or quoted identifier equal to `from`, compared exactly:
    // TIMESTAMPTZ or a lowercase timestamp is left alone, and a quoted "BOOLEAN" is replaced by
    // the bare `to`.
    const bool word_match =
        (token.kind == sql_tokenizer::TokenKind::Word && token.text == from) ||
        (token.kind == sql_tokenizer::TokenKind::QuotedIdentifier && sql_tokenizer::unquoted(token) == from);
    if (word_match) {
      out.append(to);
    } else {
      sql_tokenizer::print(token, out);
    }
  }
  return out;
}

std::string boolean_as_integer(std::string_view sql) { return replace_type_name(sql, "BOOLEAN", "INTEGER"); }

std::string timestamp_as_text(std::string_view sql) { return replace_type_name(sql, "TIMESTAMP", "TEXT"); }

std::string timestamp_as_timestamptz(std::string_view sql) {
  return replace_type_name(sql, "TIMESTAMP", "TIMESTAMPTZ");
}

std::string autoincrement_to_serial(std::string_view sql) {
  // A plain text replacement, so only this exact spelling, with single spaces, is rewritten.
  return replace_all(sql, "INTEGER PRIMARY KEY AUTOINCREMENT", "SERIAL PRIMARY KEY");
}

std::string rewrite_for_backend(std::string_view sql, int version, DbBackend backend) {
  // On PostgreSQL, besides the SERIAL and TIMESTAMPTZ rewrites, the INSERT OR IGNORE into
  // schema_migrations for this version becomes an ON CONFLICT DO NOTHING insert. The match is
  // textual and needs exactly this spelling and version.
  if (backend == DbBackend::Postgres) {
    std::string text = autoincrement_to_serial(sql);
    text = replace_all(
        text,
        fmt::format("INSERT OR IGNORE INTO schema_migrations (version, applied_at) VALUES ({}, CURRENT_TIMESTAMP)",
                    version),
        fmt::format("INSERT INTO schema_migrations (version, applied_at) VALUES ({}, CURRENT_TIMESTAMP) "
                    "ON CONFLICT (version) DO NOTHING",
                    version));
    return timestamp_as_timestamptz(text);
  }
  // On SQLite, BOOLEAN becomes INTEGER and TIMESTAMP becomes TEXT; the boolean rewrite runs first.
  return timestamp_as_text(boolean_as_integer(sql));
}

std::vector<std::string> split_statements(std::string_view sql) {
  std::string cleaned;
  cleaned.reserve(sql.size());
  bool first = true;
  std::size_t pos = 0;
  // pos runs to size()+1 so that a last line without a newline is still read; a CR before each LF
  // is dropped.
  while (pos <= sql.size()) {
    std::size_t end = sql.find('\n', pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = sql.substr(pos);
      pos = sql.size() + 1;
    } else {
      line = sql.substr(pos, end - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      pos = end + 1;
    }
    std::string_view bare = trim(line);
    // Only lines that are blank, or start with -- after trimming, are removed; a -- comment after
    // code on the same line stays in the text.
    if (bare.empty() || bare.starts_with("--")) continue;
    if (!first) cleaned.push_back('\n');
    cleaned.append(line);
    first = false;
  }

  std::vector<std::string> statements;
  std::string_view rest = cleaned;
  while (true) {
    // Every semicolon cuts, whatever its quoting: "A;;B;" gives "A" and "B", and the empty pieces
    // are dropped.
    std::size_t cut = rest.find(';');
    std::string_view piece = trim(rest.substr(0, cut));
    if (!piece.empty()) statements.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return statements;
}

// Cuts at max_bytes, then backs up over continuation bytes so that a character split by the limit
// is left out. With max_bytes 5 and a two-byte character at bytes 4 and 5, byte 5 is a
// continuation byte, so the cut moves to 4.
std::string_view statement_excerpt(std::string_view statement, std::size_t max_bytes) {
  if (statement.size() <= max_bytes) return statement;
  std::size_t cut = max_bytes;
  // A byte of the form 10xxxxxx continues a character that began before it.
  while (cut > 0 && (static_cast<unsigned char>(statement[cut]) & 0xC0) == 0x80) --cut;
  return statement.substr(0, cut);
}

}  // namespace scheduler::db::migrations
