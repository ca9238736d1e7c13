#include "db/pool.hpp"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/postgres_conn.hpp"
#include "db/sql_tokenizer.hpp"
#include "db/sqlite_conn.hpp"

namespace scheduler::db::pool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMask = "********";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Masks the value of every "password=..." setting: a URL query parameter or a
// libpq key=value setting (possibly quoted).
void mask_password_settings(std::string& text) {
  constexpr std::string_view kKey = "password";
  std::size_t i = 0;
  while (i + kKey.size() <= text.size()) {
    bool match = true;
    for (std::size_t k = 0; k < kKey.size(); ++k) {
      if (lower(text[i + k]) != kKey[k]) {
        match = false;
        break;
      }
    }
    bool starts_word = i == 0 || is_space(text[i - 1]) || text[i - 1] == '?' || text[i - 1] == '&' ||
                       text[i - 1] == ';' || text[i - 1] == ',' || text[i - 1] == '(';
    if (!match || !starts_word) {
      ++i;
      continue;
    }
    std::size_t j = i + kKey.size();
    while (j < text.size() && is_space(text[j])) ++j;
    if (j >= text.size() || text[j] != '=') {
      i += kKey.size();
      continue;
    }
    ++j;
    while (j < text.size() && is_space(text[j])) ++j;
    std::size_t value_start = j;
    std::size_t value_end = j;
    if (j < text.size() && text[j] == '\'') {
      value_start = j + 1;
      value_end = value_start;
      while (value_end < text.size() && text[value_end] != '\'') value_end += text[value_end] == '\\' ? 2 : 1;
      value_end = std::min(value_end, text.size());
    } else {
      while (value_end < text.size() && !is_space(text[value_end]) && text[value_end] != '&' &&
             text[value_end] != '#' && text[value_end] != '"') {
        ++value_end;
      }
    }
    if (value_end > value_start) {
      text.replace(value_start, value_end - value_start, kMask);
      value_end = value_start + kMask.size();
    }
    i = value_end;
  }
}

// Masks the password of the user info of one URL ("scheme://user:password@...").
// The user info ends at the last '@': a password holding '/', '?' or '@'
// unencoded is masked whole (at worst more than the password is hidden).
void mask_user_info(std::string& url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return;
  std::size_t start = scheme_end + 3;
  std::size_t at = url.rfind('@');
  if (at == std::string::npos || at < start) return;
  std::size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at || colon + 1 == at) return;
  url.replace(colon + 1, at - colon - 1, kMask);
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

// ---------------------------------------------------------------------------
// Masking

std::string mask_url(std::string_view url) {
  std::string out(url);
  mask_user_info(out);
  mask_password_settings(out);
  return out;
}

std::string mask_passwords(std::string_view text, std::string_view url) {
  std::string out(text);
  if (!url.empty()) {
    std::string masked = mask_url(url);
    for (std::size_t at = out.find(url); at != std::string::npos; at = out.find(url, at + masked.size())) {
      out.replace(at, url.size(), masked);
    }
  }
  // Every URL quoted in the text.
  for (std::size_t sep = out.find("://"); sep != std::string::npos; sep = out.find("://", sep + 3)) {
    std::size_t begin = sep;
    while (begin > 0 && is_scheme_char(out[begin - 1])) --begin;
    std::size_t end = sep + 3;
    while (end < out.size() && !is_space(out[end]) && out[end] != '"' && out[end] != '\'' && out[end] != '<' &&
           out[end] != '>') {
      ++end;
    }
    std::string token = out.substr(begin, end - begin);
    mask_user_info(token);
    out.replace(begin, end - begin, token);
    sep = begin + token.find("://");
  }
  mask_password_settings(out);
  return out;
}

// ---------------------------------------------------------------------------
// Dialect

std::string adapt_sql(DbBackend backend, std::string_view sql) {
  if (backend == DbBackend::Sqlite) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 16);
  unsigned counter = 1;
  sql_tokenizer::Lexer lexer(sql);
  while (!lexer.done()) {
    auto token = lexer.next();
    // A text the tokenizer cannot read runs as written; the database will
    // say what is wrong with it.
    if (!token) return std::string(sql);
    if (token->kind == sql_tokenizer::TokenKind::Placeholder && token->text == "?") {
      out.push_back('$');
      out.append(std::to_string(counter++));
    } else {
      sql_tokenizer::print(*token, out);
    }
  }
  return out;
}

std::string ts_expr(DbBackend backend, TimestampColumn column) {
  std::string_view name;
  switch (column) {
    case TimestampColumn::CreatedAt: name = "created_at"; break;
    case TimestampColumn::UpdatedAt: name = "updated_at"; break;
    case TimestampColumn::CompletedAt: name = "completed_at"; break;
    case TimestampColumn::LastProgressAt: name = "last_progress_at"; break;
  }
  if (backend == DbBackend::Postgres) {
    return fmt::format("to_char({} AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')", name);
  }
  return fmt::format("strftime('%Y-%m-%dT%H:%M:%SZ', {})", name);
}

std::string_view timestamp_placeholder(DbBackend backend) {
  return backend == DbBackend::Postgres ? "?::timestamptz" : "?";
}

std::string timestamp_param(DbBackend backend, support::UtcTime instant) {
  // An instant outside years 1 to 9999 (reachable from a valid text through
  // its offset) has no spelling PostgreSQL accepts and sorts wrongly as text
  // on SQLite. No stored time lies outside that range, so clamping to it keeps
  // every comparison's answer.
  using namespace std::chrono;
  static constexpr support::UtcTime kFirst{sys_days(year(1) / January / 1)};
  static constexpr support::UtcTime kLast{sys_days(year(10000) / January / 1) - microseconds(1)};
  instant = std::clamp(instant, kFirst, kLast);
  return backend == DbBackend::Postgres ? support::format_sql_micros_utc(instant) : support::format_sql_seconds(instant);
}

PoolSettings PoolSettings::defaults(DbBackend backend) {
  PoolSettings settings;
  if (backend == DbBackend::Postgres) {
    settings.max_connections = 10;
    settings.min_connections = 2;
  } else {
    settings.max_connections = 1;
    settings.min_connections = 0;
  }
  return settings;
}

// ---------------------------------------------------------------------------
// The pool

using Connector = std::function<DbResult<std::unique_ptr<Conn>>()>;

class PoolImpl : public std::enable_shared_from_this<PoolImpl> {
 public:
  PoolImpl(PoolSettings settings, Connector connector)
      : settings_(std::move(settings)), connector_(std::move(connector)) {}

  ~PoolImpl() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    maintenance_cv_.notify_all();
    if (maintenance_.joinable()) maintenance_.join();
  }

  // Starts the background task that closes idle and old connections and keeps
  // the minimum open.
  void start_maintenance() {
    maintenance_ = std::thread([this] { maintain(); });
  }

  DbResult<Lease> acquire() {
    const auto deadline = Clock::now() + settings_.acquire_timeout;
    std::unique_lock lock(mu_);
    Waiter self;
    waiters_.push_back(&self);
    // Served in arrival order: only the first waiter may take what is free.
    while (!(waiters_.front() == &self && can_serve())) {
      if (self.cv.wait_until(lock, deadline) == std::cv_status::timeout &&
          !(waiters_.front() == &self && can_serve())) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
        wake_first();
        return std::unexpected(
            DbError{DbError::Kind::PoolTimeout, "pool timed out while waiting for an open connection"});
      }
    }
    waiters_.pop_front();

    std::unique_ptr<Conn> conn;
    if (!idle_.empty()) {
      // The most recently used connection: the others may then grow idle and close.
      conn = std::move(idle_.back().conn);
      idle_.pop_back();
    } else {
      ++open_;
    }
    wake_first();
    lock.unlock();

    // From here this caller owns one slot of the pool, with or without a
    // connection in it.
    if (conn) {
      if (!expired(*conn, Clock::now()) && (!settings_.test_before_acquire || conn->ping())) {
        return Lease(shared_from_this(), std::move(conn));
      }
      conn.reset();
    }
    auto fresh = connector_();
    if (!fresh) {
      forget_slot();
      return std::unexpected(std::move(fresh.error()));
    }
    (*fresh)->born_ = Clock::now();
    return Lease(shared_from_this(), std::move(*fresh));
  }

  void release(std::unique_ptr<Conn> conn) {
    // A Transaction must end before the lease that carries its connection.
    assert(!conn->in_transaction());
    bool keep = conn->recycle() && !expired(*conn, Clock::now());
    {
      std::lock_guard lock(mu_);
      if (keep && !stopping_) {
        idle_.push_back(Idle{std::move(conn), Clock::now()});
        wake_first();
        return;
      }
    }
    conn.reset();
    forget_slot();
  }

  void discard(std::unique_ptr<Conn> conn) {
    conn.reset();
    forget_slot();
  }

  PoolStatus status() {
    std::lock_guard lock(mu_);
    return PoolStatus{open_, idle_.size(), waiters_.size()};
  }

 private:
  struct Waiter {
    std::condition_variable cv;
  };
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };

  // REQUIRES: mu_ held.
  bool can_serve() const { return !idle_.empty() || open_ < settings_.max_connections; }
  // REQUIRES: mu_ held.
  void wake_first() {
    if (!waiters_.empty()) waiters_.front()->cv.notify_one();
  }

  // Limits may be "forever" (milliseconds::max()), which a conversion to the
  // clock's nanoseconds would overflow; compare in milliseconds instead.
  static bool older_than(Clock::time_point since, Clock::time_point now, std::chrono::milliseconds limit) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - since) >= limit;
  }
  bool expired(const Conn& conn, Clock::time_point now) const {
    return older_than(conn.born_, now, settings_.max_lifetime);
  }

  // A slot whose connection was closed (or never opened) is free again.
  void forget_slot() {
    std::lock_guard lock(mu_);
    assert(open_ > 0);
    --open_;
    wake_first();
  }

  void maintain() {
    const auto period = std::clamp(std::min(settings_.idle_timeout, settings_.max_lifetime) / 10,
                                   std::chrono::milliseconds(50), std::chrono::milliseconds(30'000));
    std::unique_lock lock(mu_);
    while (!stopping_) {
      const auto now = Clock::now();
      std::vector<std::unique_ptr<Conn>> doomed;
      // Oldest idle first; never below the minimum for idleness alone.
      for (auto it = idle_.begin(); it != idle_.end();) {
        bool too_old = expired(*it->conn, now);
        bool too_idle = older_than(it->since, now, settings_.idle_timeout) && open_ > settings_.min_connections;
        if (too_old || too_idle) {
          doomed.push_back(std::move(it->conn));
          it = idle_.erase(it);
          --open_;
        } else {
          ++it;
        }
      }
      std::size_t missing = open_ < settings_.min_connections ? settings_.min_connections - open_ : 0;
      open_ += missing;
      if (!doomed.empty() || missing > 0) {
        lock.unlock();
        doomed.clear();
        std::vector<std::unique_ptr<Conn>> opened;
        for (std::size_t i = 0; i < missing; ++i) {
          auto conn = connector_();
          if (conn) {
            (*conn)->born_ = Clock::now();
            opened.push_back(std::move(*conn));
          }
        }
        lock.lock();
        open_ -= missing - opened.size();
        for (auto& conn : opened) idle_.push_back(Idle{std::move(conn), Clock::now()});
        wake_first();
      }
      maintenance_cv_.wait_for(lock, period, [this] { return stopping_; });
    }
  }

  const PoolSettings settings_;
  const Connector connector_;

  std::mutex mu_;
  // Guarded by mu_:
  std::size_t open_ = 0;         // connections idle, leased or being opened
  std::deque<Idle> idle_;        // oldest returned first
  std::deque<Waiter*> waiters_;  // callers of acquire(), in arrival order
  bool stopping_ = false;

  std::condition_variable maintenance_cv_;
  std::thread maintenance_;
};

// ---------------------------------------------------------------------------
// Lease

Lease::Lease(std::shared_ptr<PoolImpl> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease::Lease(Lease&& other) noexcept = default;

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (pool_ && conn_) pool_->release(std::move(conn_));
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

void Lease::discard() {
  if (pool_ && conn_) pool_->discard(std::move(conn_));
}

// ---------------------------------------------------------------------------
// DbPool

DbPool::DbPool(std::shared_ptr<PoolImpl> pool, DbBackend backend) : pool_(std::move(pool)), backend_(backend) {}

std::expected<DbPool, std::string> DbPool::connect(std::string_view url) {
  // The settings depend on the backend, which connect() reads from the URL.
  if (url.starts_with("sqlite:")) return connect(url, PoolSettings::defaults(DbBackend::Sqlite));
  return connect(url, PoolSettings::defaults(DbBackend::Postgres));
}

std::expected<DbPool, std::string> DbPool::connect(std::string_view url, const PoolSettings& requested) {
  DbBackend backend;
  if (url.starts_with("sqlite:")) {
    backend = DbBackend::Sqlite;
  } else if (url.starts_with("postgres:") || url.starts_with("postgresql:")) {
    backend = DbBackend::Postgres;
  } else {
    return std::unexpected(fmt::format(
        "Unsupported database URL: {}. Only SQLite (sqlite://) and PostgreSQL (postgres:// or postgresql://) are "
        "supported.",
        mask_url(url)));
  }
  const std::string_view backend_name = backend == DbBackend::Sqlite ? "SQLite" : "PostgreSQL";

  PoolSettings settings = requested;
  Connector connector;
  if (backend == DbBackend::Sqlite) {
    auto target = sqlite_conn::parse_url(url);
    if (!target) return std::unexpected(mask_passwords(fmt::format("connect to SQLite failed: {}", target.error()), url));
    if (target->memory) {
      // The database lives only as long as its connection: never retire it.
      settings.idle_timeout = std::chrono::milliseconds::max();
      settings.max_lifetime = std::chrono::milliseconds::max();
    }
    connector = [target = std::move(*target)]() -> DbResult<std::unique_ptr<Conn>> {
      auto conn = sqlite_conn::SqliteConn::open(target);
      if (!conn) return std::unexpected(std::move(conn.error()));
      return std::unique_ptr<Conn>(std::move(*conn));
    };
  } else {
    auto timeout = std::chrono::ceil<std::chrono::seconds>(settings.acquire_timeout);
    connector = [url = std::string(url), timeout]() -> DbResult<std::unique_ptr<Conn>> {
      auto conn = postgres_conn::PostgresConn::open(url, timeout);
      if (!conn) return std::unexpected(std::move(conn.error()));
      return std::unique_ptr<Conn>(std::move(*conn));
    };
  }

  auto impl = std::make_shared<PoolImpl>(settings, std::move(connector));
  {
    // Open one connection now, so a bad URL or an unreachable server fails here.
    auto lease = impl->acquire();
    if (!lease) {
      return std::unexpected(
          mask_passwords(fmt::format("connect to {} failed: {}", backend_name, lease.error().message), url));
    }
    if (backend == DbBackend::Sqlite) {
      if (auto on = (*lease)->execute_raw("PRAGMA foreign_keys = ON"); !on) {
        lease->discard();
        return std::unexpected(mask_passwords(fmt::format("enable foreign keys failed: {}", on.error().message), url));
      }
    }
  }
  impl->start_maintenance();
  return DbPool(std::move(impl), backend);
}

std::string DbPool::adapt_sql(std::string_view sql) const { return pool::adapt_sql(backend_, sql); }

std::string DbPool::ts_expr(TimestampColumn column) const { return pool::ts_expr(backend_, column); }

DbResult<Lease> DbPool::acquire() const { return pool_->acquire(); }

PoolStatus DbPool::status() const { return pool_->status(); }

}  // namespace scheduler::db::pool
