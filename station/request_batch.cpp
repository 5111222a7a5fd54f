#include "request_batch.h"

#include <stdexcept>
#include <utility>

namespace station {

RequestBatch::RequestBatch(Database& db, Durability durability)
    : db_(&db), durability_(durability) {}

RequestBatch::~RequestBatch() = default;

void RequestBatch::begin() {
    if (open())
        return;
    // A transaction SQLite ended on an error is rolled back already; the
    // steps taken in it must have been undone before a new one begins.
    if (!steps_.empty())
        throw std::logic_error(
            "RequestBatch::begin: the batch lost its transaction; undo it first");
    // Inside another transaction it would be a savepoint, committed by that one.
    if (in_transaction(*db_))
        throw std::logic_error("RequestBatch::begin: a transaction is open already");
    transaction_.reset();
    transaction_.emplace(*db_, durability_);
}

bool RequestBatch::open() const {
    return transaction_ && in_transaction(*db_);
}

void RequestBatch::add(std::function<void()> released, std::function<void()> undone) {
    steps_.push_back(Step{std::move(released), std::move(undone)});
}

bool RequestBatch::empty() const {
    return steps_.empty();
}

void RequestBatch::commit() {
    if (!transaction_)
        return;
    if (!open()) {
        transaction_.reset();
        throw std::runtime_error("the transaction was rolled back after an error");
    }
    try {
        transaction_->commit();
    } catch (...) {
        transaction_.reset();
        throw;
    }
    transaction_.reset();
}

void RequestBatch::release() {
    std::vector<Step> steps = std::move(steps_);
    steps_.clear();
    for (Step& step : steps)
        step.released();
}

void RequestBatch::undo() {
    transaction_.reset();
    std::vector<Step> steps = std::move(steps_);
    steps_.clear();
    for (auto step = steps.rbegin(); step != steps.rend(); ++step)
        step->undone();
}

}  // namespace station
