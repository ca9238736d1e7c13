/*
 * Tests the migration runner and its text tools, then the schema it leaves behind. Pure tests
 * cover rewriting type names outside literals and comments, adapting the shared base text to each
 * backend, splitting scripts into statements, and cutting error excerpts at a character boundary.
 * The Migrations fixture starts from an unmigrated database and migrates through the pool up to a
 * chosen version. It then reads the backend's catalogue and compares tables, columns in physical
 * order, foreign keys and idx_ indexes against a hand-written expected schema. Its tests cover a
 * fresh database with its seeds, reruns, upgrades that must carry rows and operator values, and
 * the rollback of a failing version.
 */
#include "db/migrations.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/db.hpp"

namespace {

namespace db = scheduler::db;
namespace mig = scheduler::db::migrations;
using db::DbBackend;

// ---------------------------------------------------------------------------
// Text rewriting, cleaning and splitting

struct TypeNameCase {
  // Printed when a case fails, to tell which case it was.
  const char* label;
  std::string sql;
  // The word to replace; to is its replacement and expected the whole text after rewriting.
  const char* from;
  const char* to;
  std::string expected;
};

// Only an exact, case-sensitive whole word is replaced, so TIMESTAMPTZ, TIMESTAMP_X and
// CURRENT_TIMESTAMP stay, as do words in quoted literals and comments. Whitespace and line ends
// are kept, but != comes back as <> even when no type name occurs. An unclosed quote returns the
// input unchanged.
TEST(ReplaceTypeName, ReplacesWholeWordsOutsideLiteralsAndComments) {
  const std::vector<TypeNameCase> cases = {
      {"column type", "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP", "TIMESTAMP", "TIMESTAMPTZ",
       "created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP"},
      {"longer words stay", "a TIMESTAMPTZ, b TIMESTAMP_X, c CURRENT_TIMESTAMP", "TIMESTAMP", "TEXT",
       "a TIMESTAMPTZ, b TIMESTAMP_X, c CURRENT_TIMESTAMP"},
      {"case-sensitive", "a timestamp, b Timestamp", "TIMESTAMP", "TEXT", "a timestamp, b Timestamp"},
      {"literal and comment", "-- TIMESTAMP here\nx TIMESTAMP DEFAULT 'TIMESTAMP' /* TIMESTAMP */", "TIMESTAMP",
       "TEXT", "-- TIMESTAMP here\nx TEXT DEFAULT 'TIMESTAMP' /* TIMESTAMP */"},
      {"boolean", "enabled BOOLEAN NOT NULL DEFAULT true", "BOOLEAN", "INTEGER",
       "enabled INTEGER NOT NULL DEFAULT true"},
      {"layout kept", "a\tTIMESTAMP,\r\n  b TIMESTAMP\n", "TIMESTAMP", "TEXT", "a\tTEXT,\r\n  b TEXT\n"},
      {"inequality printed back", "WHERE slug != '' AND t = 'it''s'", "TIMESTAMP", "TEXT",
       "WHERE slug <> '' AND t = 'it''s'"},
      {"unclosed quote: unchanged", "x TIMESTAMP DEFAULT 'open", "TIMESTAMP", "TEXT",
       "x TIMESTAMP DEFAULT 'open"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mig::replace_type_name(c.sql, c.from, c.to), c.expected) << c.label;
  }
}

// rewrite_for_backend adapts the shared version 1 text. On PostgreSQL AUTOINCREMENT keys become
// SERIAL, TIMESTAMP becomes TIMESTAMPTZ, BOOLEAN stays, and INSERT OR IGNORE becomes ON CONFLICT
// (version) DO NOTHING. On SQLite TIMESTAMP becomes TEXT, BOOLEAN becomes INTEGER, and the
// AUTOINCREMENT key stays.
TEST(RewriteForBackend, SharedBaseTextFitsEachBackend) {
  std::string base;
  for (const auto& m : mig::migrations_for(DbBackend::Sqlite)) {
    // The base text is taken from the SQLite list's version 1 entry.
    if (m.version == 1) base = std::string(m.sql);
  }
  ASSERT_FALSE(base.empty());

  const std::string pg = mig::rewrite_for_backend(base, 1, DbBackend::Postgres);
  EXPECT_NE(pg.find("id SERIAL PRIMARY KEY"), std::string::npos);
  EXPECT_NE(pg.find("enabled BOOLEAN NOT NULL DEFAULT true"), std::string::npos);
  EXPECT_NE(pg.find("created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP"), std::string::npos);
  const auto pg_statements = mig::split_statements(pg);
  ASSERT_FALSE(pg_statements.empty());
  for (const auto& statement : pg_statements) {
    EXPECT_EQ(statement.find("AUTOINCREMENT"), std::string::npos) << statement;
    EXPECT_EQ(statement.find("OR IGNORE"), std::string::npos) << statement;
  }
  EXPECT_EQ(pg_statements.back(),
            "INSERT INTO schema_migrations (version, applied_at) VALUES (1, CURRENT_TIMESTAMP) "
            "ON CONFLICT (version) DO NOTHING");

  const std::string lite = mig::rewrite_for_backend(base, 1, DbBackend::Sqlite);
  EXPECT_NE(lite.find("enabled INTEGER NOT NULL DEFAULT true"), std::string::npos);
  EXPECT_NE(lite.find("created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP"), std::string::npos);
  EXPECT_NE(lite.find("id INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos);
  EXPECT_EQ(mig::split_statements(lite).back(),
            "INSERT OR IGNORE INTO schema_migrations (version, applied_at) VALUES (1, CURRENT_TIMESTAMP)");

  // Only a key written with AUTOINCREMENT becomes SERIAL; a plain INTEGER PRIMARY KEY is left as
  // it is.
  EXPECT_EQ(mig::autoincrement_to_serial("a INTEGER PRIMARY KEY AUTOINCREMENT, b INTEGER PRIMARY KEY"),
            "a SERIAL PRIMARY KEY, b INTEGER PRIMARY KEY");
}

// Blank lines and lines starting with -- after spaces are dropped before cutting, so a semicolon
// in such a comment splits nothing. A blank line inside a literal is dropped too. Pieces are
// trimmed of spaces and CR, empty pieces from stray semicolons vanish, and trailing text with no
// semicolon is still a statement.
TEST(SplitStatements, DropsBlankAndCommentLinesThenCutsAtSemicolons) {
  const std::string text =
      "-- heading; with a semicolon\r\n"
      "CREATE TABLE a (x TEXT);\r\n"
      "\r\n"
      "   -- indented comment\n"
      "INSERT INTO a VALUES ('line one\n"
      "\n"
      "  line two');   INSERT INTO a VALUES ('x')  ;\n"
      " ;  \n"
      "SELECT 1";
  EXPECT_EQ(mig::split_statements(text),
            (std::vector<std::string>{"CREATE TABLE a (x TEXT)", "INSERT INTO a VALUES ('line one\n  line two')",
                                      "INSERT INTO a VALUES ('x')", "SELECT 1"}));
  // A script of only comments and blank lines yields no statements at all.
  EXPECT_TRUE(mig::split_statements("-- only a comment\n\n  \n").empty());
}

// At most 200 bytes are kept, and a cut that would split a UTF-8 character backs up to the start
// of that character. With 199 ASCII bytes first, the dash spans bytes 200 to 202, so the excerpt
// is 199 bytes. With 197 first, the dash ends exactly at byte 200 and stays.
TEST(StatementExcerpt, CutsAtACharacterBoundaryAtOrBefore200Bytes) {
  const std::string dash = "\xE2\x80\x94";  // a three-byte character
  struct Case {
    const char* label;
    std::string statement;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"short", "SELECT 1", "SELECT 1"},
      {"exactly 200", std::string(200, 'a'), std::string(200, 'a')},
      {"ascii cut", std::string(250, 'a'), std::string(200, 'a')},
      {"byte 200 inside a character", std::string(199, 'a') + dash + "tail", std::string(199, 'a')},
      {"byte 200 starts a character", std::string(200, 'a') + dash, std::string(200, 'a')},
      {"character ends at byte 200", std::string(197, 'a') + dash + "tail", std::string(197, 'a') + dash},
  };
  for (const auto& c : cases) EXPECT_EQ(mig::statement_excerpt(c.statement), c.expected) << c.label;
}

// Each backend's list must hold versions 1 through kCurrentVersion in order, each once, so none is
// skipped, doubled or out of order.
TEST(MigrationList, EveryVersionOnceForEachBackend) {
  for (DbBackend backend : lwtest::backends()) {
    std::vector<int> versions;
    for (const auto& m : mig::migrations_for(backend)) versions.push_back(m.version);
    // expected becomes 1, 2, ..., kCurrentVersion.
    std::vector<int> expected(mig::kCurrentVersion);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(versions, expected) << lwtest::backend_name(backend);
  }
}

// ---------------------------------------------------------------------------
// The schema after the last version

// Serial and BigInt: 64-bit integers (ids, message and revision numbers).
enum class Type { Text, Int, BigInt, Bool, Ts, Serial };
// Key: a single-column primary key, whose NOT NULL is the engine's own rule.
enum class Null { Yes, No, Key };

// One expected column. references names the target table of a foreign key, and on_delete is the
// action the catalogue reports for it; NO ACTION is what both engines report when no action was
// declared.
struct Col {
  const char* name;
  Type type;
  Null null;
  const char* references = nullptr;  // target table of a foreign key
  const char* on_delete = "NO ACTION";
};

// One expected table. postgres_order, when non-empty, re-sorts the described columns for
// PostgreSQL; only idx_ indexes are compared because indexes() filters out the rest.
struct TableSpec {
  const char* name;
  std::vector<Col> columns;                  // physical order on SQLite
  std::vector<std::string> postgres_order;   // physical order on PostgreSQL when it differs
  std::set<std::string> indexes;             // the named (idx_) indexes
};

// Built once on first use and returned by reference. Table order here does not matter, since only
// the set of table names is compared.
const std::vector<TableSpec>& expected_schema() {
  // For agents, projects and executions the PostgreSQL order differs. For example, agents has
  // driver_id fifth on SQLite but eleventh there, just before system_prompt.
  static const std::vector<TableSpec> tables = {
      {"schema_migrations", {{"version", Type::Int, Null::No}, {"applied_at", Type::Ts, Null::No}}, {}, {}},
      {"config",
       {{"name", Type::Text, Null::Key},
        {"value", Type::Text, Null::No},
        {"created_at", Type::Ts, Null::No},
        {"updated_at", Type::Ts, Null::No}},
       {},
       {}},
      {"drivers",
       {{"id", Type::Text, Null::Key},
        {"name", Type::Text, Null::No},
        {"platform", Type::Text, Null::No},
        {"config", Type::Text, Null::No},
        {"created_at", Type::Ts, Null::No},
        {"updated_at", Type::Ts, Null::No}},
       {},
       {}},
      {"agents",
       {{"id", Type::Text, Null::Key},
        {"name", Type::Text, Null::No},
        {"description", Type::Text, Null::Yes},
        {"agent_type", Type::Text, Null::No},
        {"driver_id", Type::Text, Null::Yes, "drivers"},
        {"config", Type::Text, Null::No},
        {"sandbox_config", Type::Text, Null::Yes},
        {"enabled", Type::Bool, Null::No},
        {"deleted_at", Type::Ts, Null::Yes},
        {"created_at", Type::Ts, Null::No},
        {"updated_at", Type::Ts, Null::No},
        {"system_prompt", Type::Text, Null::Yes}},
       {"id", "name", "description", "agent_type", "config", "sandbox_config", "enabled", "created_at",
        "updated_at", "deleted_at", "driver_id", "system_prompt"},
       {"idx_agents_enabled", "idx_agents_name_active", "idx_agents_driver_id"}},
      {"projects",
       {{"id", Type::Text, Null::Key},
        {"name", Type::Text, Null::No},
        {"path", Type::Text, Null::No},
        {"settings", Type::Text, Null::No},
        {"deleted_at", Type::Ts, Null::Yes},
        {"created_at", Type::Ts, Null::No},
        {"updated_at", Type::Ts, Null::No}},
       {"id", "name", "path", "settings", "created_at", "updated_at", "deleted_at"},
       {"idx_projects_path"}},
      {"executions",
       {{"id", Type::Text, Null::Key},
        {"project_id", Type::Text, Null::Yes, "projects", "SET NULL"},
        {"parent_execution_id", Type::Text, Null::Yes, "executions", "CASCADE"},
        {"context_id", Type::Text, Null::No},
        {"status", Type::Text, Null::No},
        {"title", Type::Text, Null::Yes},
        {"metadata", Type::Text, Null::No},
        {"max_depth", Type::Int, Null::No},
        {"max_width", Type::Int, Null::No},
        {"created_at", Type::Ts, Null::No},
        {"updated_at", Type::Ts, Null::No},
        {"completed_at", Type::Ts, Null::Yes}},
       {"id", "project_id", "parent_execution_id", "context_id", "status", "title", "metadata", "created_at",
        "updated_at", "completed_at", "max_depth", "max_width"},
       {"idx_executions_project_id", "idx_executions_status", "idx_executions_context_id",
        "idx_executions_created_at"}},
      {"sessions",
       {{"id", Type::Text, Null::Key},
        {"execution_id", Type::Text, Null::No, "executions", "CASCADE"},
        {"parent_session_id", Type::Text, Null::Yes, "sessions", "CASCADE"},
        {"agent_id", Type::Text, Null::No, "agents"},
        {"agent_session_id", Type::Text, Null::Yes},
        {"status", Type::Text, Null::No},
        {"metadata", Type::Text, Null::No},
        {"created_at", Type::Ts, Null::No},
        {"updated_at", Type::Ts, Null::No},
        {"completed_at", Type::Ts, Null::Yes},
        {"cwd", Type::Text, Null::Yes},
        {"slug", Type::Text, Null::No},
        {"recovery_attempts", Type::Int, Null::No},
        {"worktree_path", Type::Text, Null::Yes},
        {"base_commit_sha", Type::Text, Null::Yes},
        {"last_progress_at", Type::Ts, Null::Yes},
        {"stop_requested_at", Type::Ts, Null::Yes},
        {"worker_id", Type::Text, Null::Yes}},
       {},
       {"idx_sessions_execution_id", "idx_sessions_status", "idx_sessions_parent_session_id",
        "idx_sessions_parent_slug"}},
      {"events",
       {{"id", Type::Serial, Null::Key},
        {"execution_id", Type::Text, Null::No, "executions", "CASCADE"},
        {"session_id", Type::Text, Null::Yes, "sessions", "CASCADE"},
        {"event_type", Type::Text, Null::No},
        {"payload", Type::Text, Null::No},
        {"created_at", Type::Ts, Null::No},
        {"msg_seq", Type::BigInt, Null::Yes}},
       {},
       {"idx_events_execution_id", "idx_events_session_id", "idx_events_execution_timestamp",
        "idx_events_session_timestamp", "idx_events_session_msg_seq"}},
      {"task_queue",
       {{"id", Type::Serial, Null::Key},
        {"execution_id", Type::Text, Null::No, "executions", "CASCADE"},
        {"session_id", Type::Text, Null::No, "sessions", "CASCADE"},
        {"task_payload", Type::Text, Null::No},
        {"queued_at", Type::Ts, Null::No},
        {"handed_out_at", Type::Ts, Null::Yes},
        {"received_at", Type::Ts, Null::Yes}},
       {},
       {"idx_task_queue_queued", "idx_task_queue_session_queued"}},
      {"artifacts",
       {{"id", Type::Text, Null::Key},
        {"project_id", Type::Text, Null::Yes, "projects", "SET NULL"},
        {"session_id", Type::Text, Null::Yes, "sessions", "SET NULL"},
        {"artifact_type", Type::Text, Null::No},
        {"name", Type::Text, Null::No},
        {"description", Type::Text, Null::Yes},
        {"reference", Type::Text, Null::No},
        {"metadata", Type::Text, Null::No},
        {"created_at", Type::Ts, Null::No}},
       {},
       {"idx_artifacts_project_id", "idx_artifacts_session_id"}},
      {"execution_agents",
       {{"execution_id", Type::Text, Null::No, "executions", "CASCADE"}, {"agent_id", Type::Text, Null::No, "agents"}},
       {},
       {"idx_execution_agents_agent_id"}},
      {"project_agents",
       {{"project_id", Type::Text, Null::No, "projects", "CASCADE"}, {"agent_id", Type::Text, Null::No, "agents"}},
       {},
       {"idx_project_agents_agent_id"}},
      {"mcp_servers",
       {{"id", Type::Text, Null::Key},
        {"name", Type::Text, Null::No},
        {"transport_type", Type::Text, Null::No},
        {"config", Type::Text, Null::No},
        {"created_at", Type::Ts, Null::No},
        {"updated_at", Type::Ts, Null::No}},
       {},
       {}},
      {"project_mcp_servers",
       {{"project_id", Type::Text, Null::No, "projects", "CASCADE"},
        {"mcp_server_id", Type::Text, Null::No, "mcp_servers", "RESTRICT"}},
       {},
       {"idx_project_mcp_servers_mcp_server_id"}},
      {"wiki_pages",
       {{"id", Type::Text, Null::Key},
        {"project_id", Type::Text, Null::No, "projects"},
        {"slug", Type::Text, Null::No},
        {"title", Type::Text, Null::No},
        {"body", Type::Text, Null::No},
        {"revision_number", Type::BigInt, Null::No},
        {"created_by", Type::Text, Null::Yes},
        {"updated_by", Type::Text, Null::Yes},
        {"created_at", Type::Ts, Null::No},
        {"updated_at", Type::Ts, Null::No},
        {"deleted_at", Type::Ts, Null::Yes}},
       {},
       {"idx_wiki_pages_project_slug", "idx_wiki_pages_project_id"}},
      {"wiki_page_revisions",
       {{"id", Type::Text, Null::Key},
        {"page_id", Type::Text, Null::No, "wiki_pages"},
        {"revision_number", Type::BigInt, Null::No},
        {"title", Type::Text, Null::No},
        {"body", Type::Text, Null::No},
        {"summary", Type::Text, Null::Yes},
        {"created_by", Type::Text, Null::Yes},
        {"created_at", Type::Ts, Null::No}},
       {},
       {"idx_wiki_revisions_page_id", "idx_wiki_revisions_page_rev"}},
      {"wiki_tags", {{"id", Type::Text, Null::Key}, {"name", Type::Text, Null::No}}, {}, {}},
      {"wiki_page_tags",
       {{"page_id", Type::Text, Null::No, "wiki_pages", "CASCADE"},
        {"tag_id", Type::Text, Null::No, "wiki_tags", "CASCADE"}},
       {},
       {"idx_wiki_page_tags_tag_id"}},
      {"wiki_subscriptions",
       {{"id", Type::Text, Null::Key},
        {"project_id", Type::Text, Null::No, "projects"},
        {"subscriber", Type::Text, Null::No},
        {"page_slug", Type::Text, Null::Yes},
        {"tag_name", Type::Text, Null::Yes},
        {"created_at", Type::Ts, Null::No}},
       {},
       {"idx_wiki_subscriptions_page", "idx_wiki_subscriptions_tag", "idx_wiki_subscriptions_project"}},
  };
  return tables;
}

// Gives the type name each backend's catalogue reports. SQLite reports the declared text, TEXT or
// INTEGER after rewriting; PostgreSQL's information_schema gives lower-case names, so Serial reads
// as bigint and Ts as timestamp with time zone.
std::string type_name(DbBackend backend, Type type) {
  if (backend == DbBackend::Sqlite) {
    switch (type) {
      case Type::Text:
      case Type::Ts: return "TEXT";
      case Type::Int:
      case Type::BigInt:
      case Type::Bool:
      case Type::Serial: return "INTEGER";
    }
  }
  // Reached only for PostgreSQL, since every SQLite kind returns inside the first switch.
  switch (type) {
    case Type::Text: return "text";
    case Type::Int: return "integer";
    case Type::BigInt:
    case Type::Serial: return "bigint";
    case Type::Bool: return "boolean";
    case Type::Ts: return "timestamp with time zone";
  }
  // Reached only for a value outside the enum.
  return "?";
}

// "name type [NOT NULL] [-> target ON DELETE action]": one line per column,
// so that a mismatch shows as a readable diff.
std::string describe(const std::string& name, const std::string& type, bool not_null,
                     const std::string& reference) {
  // For example, "agent_id TEXT NOT NULL -> agents ON DELETE NO ACTION".
  std::string out = name + " " + type;
  if (not_null) out += " NOT NULL";
  if (!reference.empty()) out += " -> " + reference;
  return out;
}

// The database is left unmigrated, so each test decides how far to migrate. The helpers record
// failures with EXPECT and return a neutral value, so one bad query still lets the rest of a
// comparison report.
class Migrations : public lwtest::DbTest {
 protected:
  bool migrate() const override { return false; }

  // The pool's connection is handed back first: with SQLite it is the only one.
  void migrate_to(int version) {
    release_conn();
    // Versions up to and including version are applied; versions() then ends at it.
    auto done = mig::run_migrations_up_to(pool(), version);
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  void migrate_all() { migrate_to(mig::kCurrentVersion); }

  // On failure the error is recorded and an empty vector returned, so callers carry on.
  std::vector<db::Row> rows(std::string_view sql, std::initializer_list<db::Param> params = {}) {
    auto fetched = conn().fetch_all(sql, params);
    EXPECT_TRUE(fetched.has_value()) << sql << ": " << fetched.error().message;
    return fetched ? std::move(*fetched) : std::vector<db::Row>{};
  }

  // Reads column v of the first row. nullopt stands for no row or an SQL null, so checks can
  // expect an absent value.
  std::optional<std::string> text(std::string_view sql, std::initializer_list<db::Param> params = {}) {
    auto found = rows(sql, params);
    if (found.empty()) return std::nullopt;
    auto value = found.front().opt_text("v");
    EXPECT_TRUE(value.has_value()) << sql;
    return value ? *value : std::nullopt;
  }

  // Reads column n of the first row. -1 stands for no row or null, a value COUNT never returns.
  std::int64_t count(std::string_view sql, std::initializer_list<db::Param> params = {}) {
    auto found = rows(sql, params);
    if (found.empty()) return -1;
    return found.front().i64("n").value_or(-1);
  }

  void exec(std::string_view sql, std::initializer_list<db::Param> params = {}) {
    auto done = conn().execute(sql, params);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
  }

  // Applied versions in ascending order; an unreadable version shows as -1.
  std::vector<std::int64_t> versions() {
    std::vector<std::int64_t> out;
    for (const auto& row : rows("SELECT version FROM schema_migrations ORDER BY version")) {
      out.push_back(row.i64("version").value_or(-1));
    }
    return out;
  }

  // Collects column name of every row; duplicates collapse in the set, and an unreadable name
  // becomes "?".
  std::set<std::string> names(std::string_view sql, std::initializer_list<db::Param> params = {}) {
    std::set<std::string> out;
    for (const auto& row : rows(sql, params)) out.insert(row.text("name").value_or("?"));
    return out;
  }

  // sqlite_sequence, SQLite's own table created for AUTOINCREMENT, is left out. On PostgreSQL only
  // tables of the current schema count.
  std::set<std::string> tables() {
    if (backend() == DbBackend::Sqlite) {
      return names("SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'");
    }
    return names(
        "SELECT table_name::text AS name FROM information_schema.tables WHERE table_schema = current_schema()");
  }

  std::set<std::string> indexes(const std::string& table) {
    std::set<std::string> found =
        backend() == DbBackend::Sqlite
            ? names("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?", {table})
            : names("SELECT indexname::text AS name FROM pg_indexes WHERE schemaname = current_schema() "
                    "AND tablename = ?",
                    {table});
    // Automatic indexes for keys and unique constraints carry other names on both engines, so only
    // named idx_ indexes are compared.
    std::erase_if(found, [](const std::string& n) { return !n.starts_with("idx_"); });
    return found;
  }

  // Column name -> "target ON DELETE action" for every foreign key of a table.
  std::map<std::string, std::string> foreign_keys(const std::string& table) {
    std::map<std::string, std::string> out;
    if (backend() == DbBackend::Sqlite) {
      for (const auto& row : rows("SELECT \"from\" AS col, \"table\" AS target, on_delete FROM "
                                  "pragma_foreign_key_list(?)",
                                  {table})) {
        out[row.text("col").value_or("?")] =
            row.text("target").value_or("?") + " ON DELETE " + row.text("on_delete").value_or("?");
      }
      return out;
    }
    // Reads each foreign key's first column and target table. Every key in the expected schema has
    // a single column, so conkey[1] covers it.
    for (const auto& row : rows("SELECT a.attname::text AS col, c.confrelid::regclass::text AS target, "
                                "c.confdeltype::text AS on_delete FROM pg_constraint c "
                                "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1] "
                                "WHERE c.contype = 'f' AND c.conrelid = ?::regclass",
                                {table})) {
      // confdeltype is a one-letter code. It is spelled the way SQLite reports actions, so both
      // backends describe keys alike; an unknown code is shown raw.
      static const std::map<std::string, std::string> actions = {
          {"a", "NO ACTION"}, {"r", "RESTRICT"}, {"c", "CASCADE"}, {"n", "SET NULL"}, {"d", "SET DEFAULT"}};
      std::string code = row.text("on_delete").value_or("?");
      out[row.text("col").value_or("?")] =
          row.text("target").value_or("?") + " ON DELETE " + (actions.contains(code) ? actions.at(code) : code);
    }
    return out;
  }

  // The columns of a table in physical order, described as in `describe`.
  std::vector<std::string> actual_columns(const std::string& table) {
    // Foreign keys are read first so each column's line can carry its reference.
    auto fks = foreign_keys(table);
    // Rows come in physical order, by cid on SQLite and ordinal_position on PostgreSQL, so a
    // column in another place fails the comparison.
    auto found =
        backend() == DbBackend::Sqlite
            ? rows("SELECT name, type, \"notnull\" AS not_null, pk FROM pragma_table_info(?) ORDER BY cid", {table})
            : rows("SELECT column_name::text AS name, data_type::text AS type, "
                   "CASE WHEN is_nullable = 'NO' THEN 1 ELSE 0 END AS not_null, 0 AS pk "
                   "FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = ? "
                   "ORDER BY ordinal_position",
                   {table});
    std::vector<std::string> out;
    for (const auto& row : found) {
      std::string name = row.text("name").value_or("?");
      bool not_null = row.i64("not_null").value_or(0) != 0;
      out.push_back(describe(name, row.text("type").value_or("?"), not_null, fks.contains(name) ? fks[name] : ""));
    }
    return out;
  }

  std::vector<std::string> expected_columns(const TableSpec& table) {
    std::vector<std::string> out;
    for (const Col& col : table.columns) {
      // A primary key is NOT NULL on PostgreSQL; SQLite keeps the column's own
      // declaration (none) for non-integer keys.
      bool not_null = col.null == Null::No || (col.null == Null::Key && backend() == DbBackend::Postgres);
      std::string reference = col.references ? fmt::format("{} ON DELETE {}", col.references, col.on_delete) : "";
      out.push_back(describe(col.name, type_name(backend(), col.type), not_null, reference));
    }
    // The described lines are re-sorted by postgres_order, each found by its name plus a space, so
    // "id" never matches "id_x ...". A name not found is dropped, and the comparison then shows
    // the missing line.
    if (backend() == DbBackend::Postgres && !table.postgres_order.empty()) {
      std::vector<std::string> reordered;
      for (const std::string& name : table.postgres_order) {
        auto it = std::find_if(out.begin(), out.end(), [&](const std::string& d) { return d.starts_with(name + " "); });
        if (it != out.end()) reordered.push_back(*it);
      }
      out = reordered;
    }
    return out;
  }

  // Each expected table's columns and indexes are compared first, then that the set of tables has
  // nothing extra or missing.
  void expect_current_schema() {
    std::set<std::string> expected_tables;
    for (const auto& table : expected_schema()) {
      expected_tables.insert(table.name);
      EXPECT_EQ(actual_columns(table.name), expected_columns(table)) << "table " << table.name;
      EXPECT_EQ(indexes(table.name), table.indexes) << "table " << table.name;
    }
    EXPECT_EQ(tables(), expected_tables);
  }

  bool foreign_keys_enabled() {
    auto found = rows("PRAGMA foreign_keys");
    return !found.empty() && found.front().cell(0).integer == 1;
  }
};

// Expected seed texts of the briefing.* config rows, compared byte for byte; \xE2\x80\x94 is the
// three-byte dash.
const std::string kDelegation =
    "Use the Loomwright `delegate` MCP tool to assign work to child agents.\n"
    "Use the Loomwright `release` MCP tool to terminate a child when done.\n"
    "Discover available agent configs via `GET "
    "$LOOMWRIGHT_API_BASE/api/executions/$LOOMWRIGHT_EXECUTION_ID/agents` before delegating.\n"
    "An **agent** is a configured specialist type (e.g., `backend-dev`). A **session** is a running instance "
    "\xE2\x80\x94 delegating to the same agent twice creates two independent sessions.";
const std::string kEscalate = "Use the Loomwright `escalate` MCP tool to surface questions to the user.";
const std::string kRestApi =
    "Environment variables for API access:\n"
    "- `$LOOMWRIGHT_SESSION_ID` \xE2\x80\x94 your auth token\n"
    "- `$LOOMWRIGHT_API_BASE` \xE2\x80\x94 scheduler base URL\n"
    "- `$LOOMWRIGHT_EXECUTION_ID` \xE2\x80\x94 current execution\n"
    "- `$LOOMWRIGHT_PROJECT_ID` \xE2\x80\x94 current project (if set)\n"
    "`GET $LOOMWRIGHT_API_BASE/api/docs` for the full API reference.\n"
    "Discover running sessions via `GET "
    "$LOOMWRIGHT_API_BASE/api/executions/$LOOMWRIGHT_EXECUTION_ID/sessions`.\n"
    "You have a REST API for coordinating with other agents \xE2\x80\x94 send messages to peers, read/write "
    "shared knowledge in the wiki, and discover who else is working in this execution. Write scripts to interact "
    "with the API (e.g. discover agents, filter results, send messages in a loop) rather than making one curl "
    "call at a time \xE2\x80\x94 process data in code, not in your context window.";

// After every version there are versions 1..kCurrentVersion, the expected schema, the seeded
// drivers and config rows, and timestamps set on every config row.
TEST_P(Migrations, FreshDatabaseEndsAtTheCurrentSchemaWithItsSeeds) {
  migrate_all();

  // all becomes 1, 2, ..., kCurrentVersion.
  std::vector<std::int64_t> all(mig::kCurrentVersion);
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(versions(), all);
  expect_current_schema();

  std::vector<std::string> drivers;
  for (const auto& row : rows("SELECT id, name, platform, config FROM drivers ORDER BY id")) {
    drivers.push_back(fmt::format("{} {} {} {}", row.text("id").value_or("?"), row.text("name").value_or("?"),
                                  row.text("platform").value_or("?"), row.text("config").value_or("?")));
  }
  // Ordered by id, so the list compares as it is written.
  EXPECT_EQ(drivers, (std::vector<std::string>{
                         "224d5c95-1e15-4cf1-9230-dce0519ef240 opencode_sdk opencode_sdk {}",
                         "4fde05d2-e929-438c-9cf0-d8ffc3e2240c copilot_sdk copilot_sdk {}",
                         "808fcfca-8ba7-42ce-a02e-b6b159a100c6 a2a a2a {}",
                         "a7315f6e-6559-4569-a603-6dbc320c0d0f claude_sdk claude_sdk {}",
                         "dbd14a23-310a-4de5-a3d9-cb2083eed4cc codex_sdk codex_sdk {}",
                         "ff5b1509-ac29-4957-80b7-6e8aaca69e08 acp acp {}",
                     }));

  std::map<std::string, std::string> config;
  for (const auto& row : rows("SELECT name, value FROM config")) {
    config[row.text("name").value_or("?")] = row.text("value").value_or("?");
  }
  // The whole map is compared, so any extra seeded config row fails too.
  EXPECT_EQ(config, (std::map<std::string, std::string>{{"max_depth", "2"},
                                                        {"max_width", "5"},
                                                        {"briefing.delegation", kDelegation},
                                                        {"briefing.escalate", kEscalate},
                                                        {"briefing.rest_api", kRestApi}}));
  // split_statements drops blank lines even inside literals, so a seed holding "\n\n" would be
  // stored changed; CR is excluded as well.
  for (const auto& [name, value] : config) {
    EXPECT_EQ(value.find("\n\n"), std::string::npos) << name;
    EXPECT_EQ(value.find('\r'), std::string::npos) << name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM config WHERE created_at IS NULL OR updated_at IS NULL"), 0);

  // last_progress_at ends with no default on SQLite but with one on PostgreSQL.
  if (backend() == DbBackend::Sqlite) {
    EXPECT_TRUE(foreign_keys_enabled());
    EXPECT_EQ(text("SELECT dflt_value AS v FROM pragma_table_info('sessions') WHERE name = 'last_progress_at'"),
              std::nullopt);
  } else {
    EXPECT_NE(text("SELECT column_default::text AS v FROM information_schema.columns "
                   "WHERE table_schema = current_schema() AND table_name = 'sessions' "
                   "AND column_name = 'last_progress_at'"),
              std::nullopt);
  }
}

// A second run at the current version changes nothing: the count and the newest applied_at stay
// the same. Then a recorded version 25 makes versions 19 and 25 of a new list both skip, though
// neither is SQL, because only versions above the highest recorded one run.
TEST_P(Migrations, NothingRunsAtOrAboveTheCurrentVersion) {
  migrate_all();
  const auto applied_at = text("SELECT MAX(applied_at) AS v FROM schema_migrations");
  // The fixture's connection goes back to the pool before the runner takes one.
  release_conn();

  ASSERT_TRUE(mig::run_migrations(pool()).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM schema_migrations"), mig::kCurrentVersion);
  EXPECT_EQ(text("SELECT MAX(applied_at) AS v FROM schema_migrations"), applied_at);

  // A database written by a newer release: versions up to its own are skipped,
  // whatever they hold.
  exec("INSERT INTO schema_migrations (version, applied_at) VALUES (25, CURRENT_TIMESTAMP)");
  release_conn();
  const std::vector<mig::Migration> newer = {{19, "THIS IS NOT SQL"}, {25, "NOR THIS"}};
  auto done = mig::run_migration_list(pool(), newer);
  EXPECT_TRUE(done.has_value()) << done.error().display();
  // Only the inserted version 25 row is added; neither listed version recorded anything.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM schema_migrations"), mig::kCurrentVersion + 1);
}

// Starts from version 1's schema, which still has workspaces, execution input and agent_type, and
// fills it with rows before upgrading. Rows must survive with workspace data moved to projects and
// each agent linked to a seeded driver. Execution and agent links must land in execution_agents.
TEST_P(Migrations, UpgradeFromTheBaseSchemaKeepsAndCarriesRows) {
  migrate_to(1);
  EXPECT_EQ(versions(), std::vector<std::int64_t>{1});
  if (backend() == DbBackend::Postgres) {
    // Later versions drop these two by name.
    EXPECT_EQ(names("SELECT conname::text AS name FROM pg_constraint WHERE conrelid = 'agents'::regclass "
                    "AND contype IN ('u', 'c')"),
              (std::set<std::string>{"agents_name_key", "agents_agent_type_check"}));
  }

  // enabled is written as a boolean literal; on SQLite the column is INTEGER after rewriting.
  exec("INSERT INTO agents (id, name, agent_type, config, enabled) VALUES ('a1', 'lead', 'claude_sdk', '{}', true)");
  exec("INSERT INTO agents (id, name, agent_type, config, enabled) VALUES ('a2', 'coder', 'codex_sdk', '{}', false)");
  exec("INSERT INTO workspaces (id, name, project_path, default_agent_id) VALUES ('w1', 'site', '/src/site', 'a1')");
  exec("INSERT INTO executions (id, workspace_id, context_id, status, input) "
       "VALUES ('e1', 'w1', 'c1', 'working', 'build it')");
  exec("INSERT INTO sessions (id, execution_id, agent_id, status) VALUES ('s1', 'e1', 'a1', 'working')");
  exec("INSERT INTO sessions (id, execution_id, parent_session_id, agent_id) VALUES ('s2', 'e1', 's1', 'a1')");
  exec("INSERT INTO events (execution_id, session_id, event_type, payload) VALUES ('e1', 's1', 'message', '{}')");
  exec("INSERT INTO task_queue (execution_id, session_id, task_payload) VALUES ('e1', 's2', '{\"m\":1}')");
  exec("INSERT INTO artifacts (id, workspace_id, session_id, artifact_type, name, reference) "
       "VALUES ('r1', 'w1', 's2', 'file', 'out', 'out.txt')");

  migrate_all();

  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM schema_migrations"), mig::kCurrentVersion);
  expect_current_schema();

  // The workspace id becomes the project id, and its project_path becomes the project's path.
  EXPECT_EQ(text("SELECT project_id AS v FROM executions WHERE id = 'e1'"), "w1");
  EXPECT_EQ(text("SELECT status AS v FROM executions WHERE id = 'e1'"), "working");
  EXPECT_EQ(text("SELECT path AS v FROM projects WHERE id = 'w1' AND deleted_at IS NULL"), "/src/site");
  EXPECT_EQ(text("SELECT project_id AS v FROM artifacts WHERE id = 'r1' AND session_id = 's2'"), "w1");
  // Each agent's driver_id is the id of the seeded driver whose name equals the agent's
  // agent_type, as listed in the fresh-database test.
  EXPECT_EQ(text("SELECT driver_id AS v FROM agents WHERE id = 'a1'"), "a7315f6e-6559-4569-a603-6dbc320c0d0f");
  EXPECT_EQ(text("SELECT driver_id AS v FROM agents WHERE id = 'a2'"), "dbd14a23-310a-4de5-a3d9-cb2083eed4cc");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM agents WHERE deleted_at IS NULL AND system_prompt IS NULL"), 2);
  // The false parameter binds as each backend's boolean form and still matches the carried value.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM agents WHERE id = 'a2' AND enabled = ?", {false}), 1);

  std::vector<std::string> pairs;
  for (const auto& row : rows("SELECT execution_id, agent_id FROM execution_agents")) {
    pairs.push_back(row.text("execution_id").value_or("?") + "/" + row.text("agent_id").value_or("?"));
  }
  EXPECT_EQ(pairs, std::vector<std::string>{"e1/a1"});

  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE execution_id = 'e1'"), 2);
  // Upgraded sessions get last_progress_at copied from updated_at, an empty slug and zero recovery
  // attempts; old events get no msg_seq.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE last_progress_at = updated_at"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE slug = '' AND recovery_attempts = 0"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM events WHERE session_id = 's1' AND msg_seq IS NULL"), 1);
  EXPECT_EQ(text("SELECT task_payload AS v FROM task_queue WHERE session_id = 's2'"), "{\"m\":1}");
  EXPECT_EQ(text("SELECT value AS v FROM config WHERE name = 'max_depth'"), "2");

  // The rebuilt tables still carry the references of the rows that point to
  // them: deleting the execution cascades through sessions, events and tasks.
  exec("DELETE FROM executions WHERE id = 'e1'");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM events"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM task_queue"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM execution_agents"), 0);
  // Artifacts point to sessions with SET NULL, so r1 survives with its session cleared.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM artifacts WHERE id = 'r1' AND session_id IS NULL"), 1);
}

// One upgrade scenario: setup runs against from_version's schema, and checks run after the full
// upgrade.
struct UpgradeCase {
  const char* label;
  int from_version;
  std::vector<std::string> setup;  // run at `from_version`
  std::vector<std::pair<std::string, std::optional<std::string>>> checks;  // query of column v -> value
};

// Seeds added by later versions must not overwrite values an operator set earlier, while missing
// ones are still added. An execution's worktree must move only to its root sessions, not to child
// sessions or to sessions of executions that had none.
TEST_P(Migrations, UpgradeFromLaterVersionsKeepsExistingValues) {
  const std::vector<UpgradeCase> cases = {
      {"an operator's max_depth survives the seeds",
       5,
       {"INSERT INTO config (name, value) VALUES ('max_depth', '3')"},
       {{"SELECT value AS v FROM config WHERE name = 'max_depth'", "3"},
        {"SELECT value AS v FROM config WHERE name = 'max_width'", "5"}}},
      {"an operator's briefing survives the seeds",
       13,
       {"INSERT INTO config (name, value) VALUES ('briefing.escalate', 'Ask the operator.')"},
       {{"SELECT value AS v FROM config WHERE name = 'briefing.escalate'", "Ask the operator."},
        {"SELECT value AS v FROM config WHERE name = 'briefing.delegation'", kDelegation}}},
      {"the worktree moves from the execution to its root sessions",
       11,
       {"INSERT INTO agents (id, name, agent_type, config) VALUES ('a1', 'lead', 'acp', '{}')",
        "INSERT INTO executions (id, context_id, input, worktree_path) VALUES ('e1', 'c1', 'go', '/wt/e1')",
        "INSERT INTO executions (id, context_id, input) VALUES ('e2', 'c2', 'go')",
        "INSERT INTO sessions (id, execution_id, agent_id) VALUES ('s1', 'e1', 'a1')",
        "INSERT INTO sessions (id, execution_id, parent_session_id, agent_id) VALUES ('s2', 'e1', 's1', 'a1')",
        "INSERT INTO sessions (id, execution_id, agent_id) VALUES ('s3', 'e2', 'a1')"},
       {{"SELECT worktree_path AS v FROM sessions WHERE id = 's1'", "/wt/e1"},
        {"SELECT worktree_path AS v FROM sessions WHERE id = 's2'", std::nullopt},
        {"SELECT worktree_path AS v FROM sessions WHERE id = 's3'", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty database of its own: the fixture's
    // database is dropped and a new one made.
    TearDown();
    SetUp();
    // A failed SetUp leaves no usable database, so the loop stops here.
    if (HasFatalFailure()) return;
    migrate_to(c.from_version);
    // Confirms the starting point before the setup statements rely on that version's columns.
    ASSERT_EQ(versions().back(), c.from_version);
    for (const auto& statement : c.setup) exec(statement);
    migrate_all();
    EXPECT_EQ(versions().back(), mig::kCurrentVersion);
    for (const auto& [query, expected] : c.checks) EXPECT_EQ(text(query), expected) << query;
  }
}

// Versions 1 to 4 are kept, and a handmade version 5 fails at its third statement after creating a
// table and inserting a row. The whole version must roll back: no half_done table, no version 5
// row, and foreign keys back on under SQLite. The error must name the version and cause and end
// with a 199-byte excerpt.
TEST_P(Migrations, FailingVersionIsRolledBackWhole) {
  // Version 5 is one of those that switch foreign key enforcement off on SQLite.
  std::vector<mig::Migration> list = mig::migrations_for(backend());
  std::erase_if(list, [](const mig::Migration& m) { return m.version >= 5; });
  const std::string prefix = "INSERT INTO missing_table (note) VALUES ('";
  const std::string dash = "\xE2\x80\x94";
  // Byte 200 of the failing statement falls inside the three-byte dash.
  const std::string failing = prefix + std::string(199 - prefix.size(), 'x') + dash + "')";
  const std::string text5 =
      "CREATE TABLE half_done (id TEXT);\n"
      "INSERT INTO half_done (id) VALUES ('a');\n" +
      failing +
      ";\n"
      "INSERT INTO schema_migrations (version, applied_at) VALUES (5, CURRENT_TIMESTAMP);\n";
  // Like the real versions, this one records itself in schema_migrations as its last statement.
  list.push_back({5, text5});

  auto done = mig::run_migration_list(pool(), list);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), scheduler::ApiError::Kind::Database);
  const std::string& message = done.error().message();
  // The message reads "run migration failed: v5 statement: <cause>\nStatement: <excerpt>".
  EXPECT_TRUE(message.starts_with("run migration failed: v5 statement: ")) << message;
  EXPECT_TRUE(message.find("missing_table") != std::string::npos) << message;
  const std::string expected_tail = "\nStatement: " + prefix + std::string(199 - prefix.size(), 'x');
  EXPECT_TRUE(message.ends_with(expected_tail)) << message;

  EXPECT_EQ(versions(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(tables().count("half_done"), 0u);
  if (backend() == DbBackend::Sqlite) {
    EXPECT_TRUE(foreign_keys_enabled());
  }

  // The next start repeats the failed version from its beginning.
  migrate_all();
  // Every version is now recorded, the real version 5 included.
  EXPECT_EQ(versions().size(), static_cast<std::size_t>(mig::kCurrentVersion));
}

LW_INSTANTIATE_BACKENDS(Migrations);

}  // namespace
