#include "db/postgres_conn.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "db/pool.hpp"

namespace scheduler::db::postgres_conn {

namespace {

// Type OIDs of the result columns we tell apart (pg_type.oid).
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

constexpr std::size_t kStatementCacheLimit = 512;

// libpq writes multi-line messages ("...failed: Connection refused\n\tIs the
// server running..."); ours are one line.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

void ignore_notice(void*, const char*) {}

// Whether a raw text is a COMMIT (or its synonym END), in any case, with
// optional blanks and semicolon.
bool is_commit(std::string_view sql) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';'; };
  while (!sql.empty() && blank(sql.front())) sql.remove_prefix(1);
  while (!sql.empty() && blank(sql.back())) sql.remove_suffix(1);
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::toupper(static_cast<unsigned char>(x)) == y;
           });
  };
  return same(sql, "COMMIT") || same(sql, "END");
}

Row::Type type_of(Oid oid) {
  switch (oid) {
    case kBoolOid: return Row::Type::Bool;
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid: return Row::Type::Integer;
    case kFloat4Oid:
    case kFloat8Oid:
    case kNumericOid: return Row::Type::Real;
    default: return Row::Type::Text;
  }
}

// The password a URL carries, so that it can be kept out of error texts.
std::string password_of(std::string_view url) {
  std::string text(url);
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &message);
  PQfreemem(message);
  std::string password;
  if (options != nullptr) {
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      if (std::string_view(o->keyword) == "password" && o->val != nullptr) password = o->val;
    }
    PQconninfoFree(options);
  }
  return password;
}

std::string masked(std::string_view text, std::string_view url, std::string_view password) {
  std::string out = pool::mask_passwords(text, url);
  // A password shorter than this would mask ordinary words of the message.
  if (password.size() >= 4) {
    for (std::size_t at = out.find(password); at != std::string::npos; at = out.find(password, at)) {
      out.replace(at, password.size(), "********");
      at += 8;
    }
  }
  return out;
}

}  // namespace

void PostgresConn::ResultDeleter::operator()(pg_result* r) const { PQclear(r); }

DbResult<std::unique_ptr<PostgresConn>> PostgresConn::open(std::string_view url,
                                                             std::chrono::seconds connect_timeout) {
  // libpq reads anything else as "key=value" settings and would quote the
  // text back in its complaint.
  if (!url.starts_with("postgres://") && !url.starts_with("postgresql://")) {
    return std::unexpected(DbError{DbError::Kind::Database,
                                   "invalid connection URL: expected postgres://... or postgresql://..."});
  }
  std::string password = password_of(url);
  std::string url_text(url);
  std::string timeout = std::to_string(std::max<long long>(2, connect_timeout.count()));
  // Settings given first are defaults: the URL's own parameters override them.
  // GSS encryption is off unless the URL asks for it: probing for it calls
  // into the Kerberos library, which is not safe when the pool opens
  // connections on several threads at once (seen as heap corruption).
  const char* keywords[] = {"connect_timeout", "client_encoding", "gssencmode", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "UTF8", "disable", url_text.c_str(), nullptr};
  PGconn* raw = PQconnectdbParams(keywords, values, 1);
  if (raw == nullptr) return std::unexpected(DbError{DbError::Kind::Database, "out of memory"});
  std::unique_ptr<PostgresConn> conn(new PostgresConn(raw, std::move(password)));
  if (PQstatus(raw) != CONNECTION_OK) {
    return std::unexpected(
        DbError{DbError::Kind::Database, masked(one_line(PQerrorMessage(raw)), url, conn->password_)});
  }
  PQsetNoticeProcessor(raw, ignore_notice, nullptr);
  // Timestamps written by CURRENT_TIMESTAMP and rendered by to_char are UTC
  // whatever the server's default zone.
  if (auto zone = conn->execute_raw("SET TIME ZONE 'UTC'"); !zone) return std::unexpected(std::move(zone.error()));
  return conn;
}

PostgresConn::~PostgresConn() { PQfinish(conn_); }

DbError PostgresConn::error_of(const pg_result* result) {
  std::string message;
  if (result != nullptr) {
    if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) {
      message = primary;
    } else {
      message = one_line(PQresultErrorMessage(result));
    }
  }
  if (message.empty()) message = one_line(PQerrorMessage(conn_));
  if (message.empty()) message = "unknown PostgreSQL error";
  return DbError{DbError::Kind::Database, masked(message, {}, password_)};
}

DbResult<PostgresConn::Prepared*> PostgresConn::prepare(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return &it->second;

  if (cache_.size() >= kStatementCacheLimit) {
    ResultPtr dropped(PQexec(conn_, "DEALLOCATE ALL"));
    cache_.clear();
  }
  std::string adapted = pool::adapt_sql(DbBackend::Postgres, sql);
  std::string name = fmt::format("lw_{}", next_statement_++);
  ResultPtr result(PQprepare(conn_, name.c_str(), adapted.c_str(), 0, nullptr));
  if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) return std::unexpected(error_of(result.get()));
  auto [it, inserted] = cache_.emplace(std::string(sql), Prepared{std::move(name), nullptr});
  return &it->second;
}

DbResult<PostgresConn::ResultPtr> PostgresConn::exec_prepared(Prepared& prepared, Params params) {
  // Parameters travel in text form, each NUL-terminated, packed in one buffer.
  std::string buffer;
  std::vector<std::size_t> offsets(params.size());
  std::vector<bool> is_null(params.size(), false);
  bool has_nul = false;
  for (std::size_t i = 0; i < params.size(); ++i) {
    offsets[i] = buffer.size();
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            is_null[i] = true;
          } else if constexpr (std::is_same_v<V, std::string_view>) {
            has_nul = has_nul || v.find('\0') != std::string_view::npos;
            buffer.append(v);
          } else if constexpr (std::is_same_v<V, bool>) {
            buffer.append(v ? "true" : "false");
          } else {
            char digits[24];
            auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
            buffer.append(digits, end);
          }
        },
        params[i].value());
    buffer.push_back('\0');
  }
  // Text travels NUL-terminated, so a NUL inside a value would silently cut it
  // short; PostgreSQL text cannot hold one anyway. Refuse it the way the server
  // refuses it in a literal.
  if (has_nul) return std::unexpected(DbError{DbError::Kind::Database, "invalid byte sequence for encoding \"UTF8\": 0x00"});
  std::vector<const char*> values(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) values[i] = is_null[i] ? nullptr : buffer.data() + offsets[i];

  ResultPtr result(PQexecPrepared(conn_, prepared.name.c_str(), static_cast<int>(params.size()), values.data(),
                                  nullptr, nullptr, 0));
  if (!result) return std::unexpected(error_of(nullptr));
  auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::unexpected(error_of(result.get()));
  return result;
}

void PostgresConn::decode_rows(const pg_result* result, Prepared& prepared, Mode mode, std::vector<Row>& rows) {
  int fields = PQnfields(result);
  if (!prepared.names || prepared.names->size() != static_cast<std::size_t>(fields)) {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(static_cast<std::size_t>(fields));
    for (int f = 0; f < fields; ++f) names->emplace_back(PQfname(result, f));
    prepared.names = std::move(names);
  }
  std::vector<Row::Type> types(static_cast<std::size_t>(fields));
  for (int f = 0; f < fields; ++f) types[static_cast<std::size_t>(f)] = type_of(PQftype(result, f));

  int count = PQntuples(result);
  if (mode == Mode::First) count = std::min(count, 1);
  rows.reserve(rows.size() + static_cast<std::size_t>(count));
  for (int r = 0; r < count; ++r) {
    std::vector<Row::Cell> cells(static_cast<std::size_t>(fields));
    for (int f = 0; f < fields; ++f) {
      Row::Cell& cell = cells[static_cast<std::size_t>(f)];
      if (PQgetisnull(result, r, f)) continue;  // the cell stays Null
      const char* value = PQgetvalue(result, r, f);
      int length = PQgetlength(result, r, f);
      cell.type = types[static_cast<std::size_t>(f)];
      switch (cell.type) {
        case Row::Type::Bool: cell.integer = value[0] == 't' ? 1 : 0; break;
        case Row::Type::Integer: std::from_chars(value, value + length, cell.integer); break;
        default: cell.text.assign(value, static_cast<std::size_t>(length)); break;
      }
    }
    rows.emplace_back(prepared.names, std::move(cells));
  }
}

DbResult<std::uint64_t> PostgresConn::do_execute(std::string_view sql, Params params) {
  auto prepared = prepare(sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto result = exec_prepared(**prepared, params);
  if (!result) return std::unexpected(std::move(result.error()));
  const char* tuples = PQcmdTuples(result->get());
  std::uint64_t changed = 0;
  if (tuples != nullptr) std::from_chars(tuples, tuples + std::char_traits<char>::length(tuples), changed);
  return changed;
}

DbResult<std::vector<Row>> PostgresConn::do_fetch_all(std::string_view sql, Params params) {
  auto prepared = prepare(sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto result = exec_prepared(**prepared, params);
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<Row> rows;
  decode_rows(result->get(), **prepared, Mode::All, rows);
  return rows;
}

DbResult<std::optional<Row>> PostgresConn::do_fetch_optional(std::string_view sql, Params params) {
  auto prepared = prepare(sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto result = exec_prepared(**prepared, params);
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<Row> rows;
  decode_rows(result->get(), **prepared, Mode::First, rows);
  if (rows.empty()) return std::nullopt;
  return std::optional<Row>(std::move(rows.front()));
}

DbResult<void> PostgresConn::do_execute_raw(std::string_view sql) {
  std::string text(sql);
  ResultPtr result(PQexec(conn_, text.c_str()));
  if (!result) return std::unexpected(error_of(nullptr));
  auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
    return std::unexpected(error_of(result.get()));
  }
  // The server answers the COMMIT of a transaction it had to abort with the
  // tag "ROLLBACK" and success; that is a failed commit.
  if (std::string_view(PQcmdStatus(result.get())) == "ROLLBACK" && is_commit(sql)) {
    return std::unexpected(DbError{DbError::Kind::Database,
                                   "the server rolled the transaction back instead of committing it"});
  }
  return {};
}

bool PostgresConn::ping() {
  if (PQstatus(conn_) != CONNECTION_OK) return false;
  // The empty query is the cheapest full exchange with the server.
  ResultPtr result(PQexec(conn_, ""));
  return result && PQresultStatus(result.get()) == PGRES_EMPTY_QUERY && PQstatus(conn_) == CONNECTION_OK;
}

bool PostgresConn::recycle() {
  if (in_transaction() || PQstatus(conn_) != CONNECTION_OK) return false;
  auto state = PQtransactionStatus(conn_);
  if (state == PQTRANS_INTRANS || state == PQTRANS_INERROR) {
    ResultPtr result(PQexec(conn_, "ROLLBACK"));
    state = PQtransactionStatus(conn_);
  }
  return state == PQTRANS_IDLE;
}

}  // namespace scheduler::db::postgres_conn
