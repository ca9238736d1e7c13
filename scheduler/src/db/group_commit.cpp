/*
 * Writes GroupCommit batches. A writer takes every pending item under the mutex, sorts the items
 * by key and runs them through the pool: first straight in one transaction, and if a statement
 * failed, again with a savepoint per item. Every item of the batch is then signalled on its done
 * channel. The writer then either gives up its writing_ slot or spawns a detached successor for
 * items that arrived meanwhile.
 */
#include "db/group_commit.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace scheduler::db {

namespace asio = boost::asio;

// Returns false only on the unisolated pass, when an item reports a failed statement; tx is then
// left without a commit and the caller reruns the batch isolated.
bool GroupCommit::write(Conn& c, const std::vector<std::shared_ptr<Item>>& batch, bool isolated) {
  auto tx = Transaction::begin(c);
  if (!tx) {
    const ApiError error = ApiError::database("begin transaction failed: " + tx.error().message);
    for (const auto& item : batch) item->fail(error);
    // Returning true prevents a second pass, because every item already carries the begin error.
    return true;
  }
  for (const auto& item : batch) {
    // A failed statement dooms the transaction: start over, isolated.
    if (!item->apply(c, isolated) && !isolated) return false;
  }
  if (auto committed = tx->commit(); !committed) {
    const ApiError error = ApiError::database("commit transaction failed: " + committed.error().message);
    for (const auto& item : batch) item->fail(error);
  }
  return true;
}

asio::awaitable<void> GroupCommit::write_batches(const DbPool& db, const asio::any_io_executor& executor) {
  std::vector<std::shared_ptr<Item>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
  }
  // Empty when another writer took everything waiting, this caller included.
  if (!batch.empty()) {
    // stable_sort keeps arrival order among items with equal keys.
    std::stable_sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a->key < b->key; });
    auto written = co_await db.run([&](Conn& c) -> Result<void> {
      if (!write(c, batch, false)) write(c, batch, true);
      return {};
    });
    if (!written) {
      for (const auto& item : batch) item->fail(written.error());
    }
    // Every item is signalled whatever its outcome; the channel's capacity of one lets try_send
    // succeed before its caller is waiting.
    for (const auto& item : batch) item->done.try_send(boost::system::error_code{});
  }

  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) {
      // writing_ is left counted when items are still pending: the spawned successor inherits this
      // writer's slot, so the number of writers never rises above writers_.
      --writing_;
      co_return;
    }
  }
  asio::co_spawn(
      executor,
      [self = shared_from_this(), db, executor]() -> asio::awaitable<void> { co_await self->write_batches(db, executor); },
      asio::detached);
}

}  // namespace scheduler::db
