#pragma once

// Group commit: concurrent callers' small writes share one transaction, so a
// burst of them costs one commit (one fsync on SQLite, one WAL flush on
// PostgreSQL) instead of one each. Each caller's work runs in a savepoint of
// its own, so a failing one leaves the others' in place, and each caller is
// answered only once the transaction holding its work has committed.
//
//   auto stored = co_await commits.run<Stored>(db, session_id, [&](db::Conn& c) -> Result<Stored> { ... });
//
// A batch runs its callers' work in the order of their keys (arrival order
// among equal keys): work that locks the row its key names then takes its
// locks in one order in every batch, so batches written at once on
// PostgreSQL cannot deadlock on each other.
//
// A caller that arrives while fewer than `writers` batches are being written
// writes the batch of everyone waiting (itself included, unless another
// writer took it first); callers that arrive meanwhile form the next batch.
// Every caller is answered once the batch holding its work has ended. A batch
// first runs its callers' work straight in its transaction; only when some
// statement fails (which dooms a transaction) is it run again with a savepoint
// per caller.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/conn.hpp"
#include "db/pool.hpp"
#include "support/error.hpp"

namespace scheduler::db {

class GroupCommit : public std::enable_shared_from_this<GroupCommit> {
 public:
  // `writers`: how many batches may be written at once (SQLite has one
  // connection; PostgreSQL commits batches in parallel).
  explicit GroupCommit(std::size_t writers = 1) : writers_(writers == 0 ? 1 : writers) {}

  template <class T, class F>
  boost::asio::awaitable<Result<T>> run(const DbPool& db, std::string key, F fn) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto item = std::make_shared<Typed<T, F>>(std::move(fn), executor);
    item->key = std::move(key);
    bool leader = false;
    {
      std::lock_guard lock(mu_);
      pending_.push_back(item);
      leader = writing_ < writers_;
      if (leader) ++writing_;
    }
    if (leader) co_await write_batches(db, executor);
    // Even a writer waits for its own item: another writer that started at
    // the same moment may have taken it into a batch still being written, and
    // answering before that batch commits would report unstored work as stored.
    co_await item->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return std::move(*item->result);
  }

 private:
  struct Item {
    using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    explicit Item(const boost::asio::any_io_executor& executor) : done(executor, 1) {}
    virtual ~Item() = default;
    // Runs the caller's work in the batch's transaction (in a savepoint of its
    // own when `isolated`). True unless a statement failed.
    virtual bool apply(Conn& c, bool isolated) = 0;
    // The batch did not commit: the caller's answer is `error`.
    virtual void fail(const ApiError& error) = 0;
    Done done;
    std::string key;
  };

  template <class T, class F>
  struct Typed final : Item {
    Typed(F f, const boost::asio::any_io_executor& executor) : Item(executor), fn(std::move(f)) {}
    bool apply(Conn& c, bool isolated) override {
      result = isolated ? in_savepoint(c, [&]() -> Result<T> { return fn(c); }) : fn(c);
      return *result || result->error().kind() != ApiError::Kind::Database;
    }
    void fail(const ApiError& error) override { result = std::unexpected(error); }
    F fn;
    std::optional<Result<T>> result;
  };

  // Writes the batch waiting now, answers it, and leaves the next one (if any
  // arrived meanwhile) to a writer of its own so this caller is answered at once.
  boost::asio::awaitable<void> write_batches(const DbPool& db, const boost::asio::any_io_executor& executor);
  // False when a statement failed and the batch must be run isolated.
  bool write(Conn& c, const std::vector<std::shared_ptr<Item>>& batch, bool isolated);

  std::mutex mu_;
  std::vector<std::shared_ptr<Item>> pending_;  // guarded by mu_: waiting for the next batch
  const std::size_t writers_;
  std::size_t writing_ = 0;                     // guarded by mu_: batches being written
};

}  // namespace scheduler::db
