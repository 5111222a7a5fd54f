#pragma once
// Requests taken together into one transaction and released together once it
// commits: one flush to the disk serves them all. Each request is taken in a
// savepoint of its own (a Transaction made while the batch's is open), so one
// that the database refuses undoes only itself. What a request shows and sends
// waits in the batch until the commit; when the commit fails, every request
// of the batch is undone instead, as if it had never been taken.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database.h"

namespace station {

class RequestBatch {
  public:
    // A batch on db whose commit reaches as far as durability; nothing is
    // begun until begin().
    RequestBatch(Database& db, Durability durability);
    RequestBatch(const RequestBatch&) = delete;
    RequestBatch& operator=(const RequestBatch&) = delete;
    // Rolls back what was neither committed nor undone, without undoing steps.
    ~RequestBatch();

    // Begins the batch's transaction unless it is open. Throws
    // std::runtime_error when BEGIN fails (nothing is open then), and
    // std::logic_error when another transaction is open on db (the batch would
    // be a savepoint of it) or the batch lost its transaction with steps still
    // waiting (undo them first).
    void begin();

    // Whether the batch's transaction is open: begun and not ended since. An
    // error such as a full disk may make SQLite roll back the whole
    // transaction; the batch is then no longer open and must be undone.
    bool open() const;

    // Notes one request taken in the open transaction: released runs once the
    // batch has committed, undone when it did not. Steps are released in the
    // order added and undone newest first.
    void add(std::function<void()> released, std::function<void()> undone);

    // Whether no step waits.
    bool empty() const;

    // Commits the open transaction, if any. Throws std::runtime_error saying
    // what failed (the transaction is then rolled back). The steps still wait
    // for release() or undo().
    void commit();

    // Runs every released step in order; the batch is empty afterwards.
    void release();

    // Rolls back the open transaction, if any, and runs every undone step,
    // newest first; the batch is empty afterwards.
    void undo();

  private:
    struct Step {
        std::function<void()> released;
        std::function<void()> undone;
    };
    Database* db_;
    Durability durability_;
    std::optional<Transaction> transaction_;
    std::vector<Step> steps_;
};

}  // namespace station
