#include "http/memory_budget.h"

#include <algorithm>
#include <utility>

namespace http {

std::size_t MemoryBudget::used() const {
    std::lock_guard lock(mutex_);
    return used_;
}

bool MemoryBudget::has_room() const {
    std::lock_guard lock(mutex_);
    return has_room_locked();
}

const BudgetHold* MemoryBudget::largest_locked() const {
    const BudgetHold* largest = nullptr;
    for (const BudgetHold* hold : holds_) {
        if (hold->ended_ || hold->held_ == 0) continue;
        if (largest == nullptr || hold->held_ > largest->held_) largest = hold;
    }
    return largest;
}

std::vector<MemoryBudget::Waiter> MemoryBudget::waiters_to_wake_locked() {
    std::vector<Waiter> woken;
    if (has_room_locked()) {
        woken.swap(waiters_);
        return woken;
    }
    // Still full: the holder that holds the most goes on, if it waits.
    const BudgetHold* largest = largest_locked();
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->hold != largest) continue;
        woken.push_back(std::move(*it));
        waiters_.erase(it);
        break;
    }
    return woken;
}

// Wakes post to the waiter's executor, and a post allocates. One that
// fails leaves that holder waiting for the next wake; it must not unwind
// into the holder that gave bytes back, a destructor among them.
void MemoryBudget::wake_all(std::vector<Waiter>& waiters) noexcept {
    for (auto& waiter : waiters) {
        try {
            waiter.wake();
        } catch (...) {}
    }
}

BudgetHold::BudgetHold(std::shared_ptr<MemoryBudget> budget, std::function<void()> end)
    : budget_(std::move(budget)), end_(std::move(end)) {
    if (!budget_) return;
    std::lock_guard lock(budget_->mutex_);
    budget_->holds_.push_back(this);
}

BudgetHold::~BudgetHold() {
    if (!budget_) return;
    std::vector<MemoryBudget::Waiter> woken;
    {
        std::lock_guard lock(budget_->mutex_);
        auto& holds = budget_->holds_;
        holds.erase(std::find(holds.begin(), holds.end(), this));
        auto& waiters = budget_->waiters_;
        waiters.erase(std::remove_if(waiters.begin(), waiters.end(), [this](const auto& w) { return w.hold == this; }),
                      waiters.end());
        budget_->used_ -= held_;
        if (ended_) budget_->ending_ -= held_;
        woken = budget_->waiters_to_wake_locked();
    }
    MemoryBudget::wake_all(woken);
}

void BudgetHold::take(std::size_t n) {
    if (!budget_ || n == 0) return;
    std::lock_guard lock(budget_->mutex_);
    held_ += n;
    budget_->used_ += n;
    if (ended_) budget_->ending_ += n;
}

void BudgetHold::give_back(std::size_t n) {
    std::vector<MemoryBudget::Waiter> woken;
    {
        std::lock_guard lock(budget_->mutex_);
        held_ -= n;
        budget_->used_ -= n;
        if (ended_) budget_->ending_ -= n;
        woken = budget_->waiters_to_wake_locked();
    }
    MemoryBudget::wake_all(woken);
}

void BudgetHold::give_back_all() {
    if (budget_ && held_ != 0) give_back(held_);
}

bool BudgetHold::has_room() const { return !budget_ || budget_->has_room(); }

bool BudgetHold::may_take_more() const {
    if (!budget_) return true;
    std::lock_guard lock(budget_->mutex_);
    return budget_->has_room_locked() || budget_->largest_locked() == this;
}

bool BudgetHold::make_room(std::size_t need) {
    if (!budget_) return true;
    std::vector<std::function<void()>> ends;
    std::vector<MemoryBudget::Waiter> woken;
    bool enough = false;
    {
        std::lock_guard lock(budget_->mutex_);
        MemoryBudget& b = *budget_;
        // Bytes of holds already asked to end are on their way back.
        auto room = [&b] { return b.limit_ - std::min(b.limit_, b.used_ - b.ending_); };
        while (room() < need) {
            BudgetHold* largest = nullptr;
            for (BudgetHold* hold : b.holds_) {
                if (hold == this || hold->ended_ || !hold->end_ || hold->held_ == 0) continue;
                if (largest == nullptr || hold->held_ > largest->held_) largest = hold;
            }
            if (largest == nullptr) break;
            largest->ended_ = true;
            b.ending_ += largest->held_;
            ends.push_back(largest->end_);
            // A holder that waits for room learns at once that it is to end.
            for (auto it = b.waiters_.begin(); it != b.waiters_.end(); ++it) {
                if (it->hold != largest) continue;
                woken.push_back(std::move(*it));
                b.waiters_.erase(it);
                break;
            }
        }
        enough = room() >= need;
    }
    for (auto& end : ends) {
        try {
            end();
        } catch (...) {
            // That holder keeps what it holds; its bytes count as coming back.
        }
    }
    MemoryBudget::wake_all(woken);
    return enough;
}

void BudgetHold::when_room(std::function<void()> wake) {
    if (!budget_) {
        wake();
        return;
    }
    {
        std::lock_guard lock(budget_->mutex_);
        auto& waiters = budget_->waiters_;
        waiters.erase(std::remove_if(waiters.begin(), waiters.end(), [this](const auto& w) { return w.hold == this; }),
                      waiters.end());
        if (!budget_->has_room_locked() && budget_->largest_locked() != this && !ended_) {
            waiters.push_back(MemoryBudget::Waiter{this, std::move(wake)});
            return;
        }
    }
    wake();
}

bool BudgetHold::ended() const {
    if (!budget_) return false;
    std::lock_guard lock(budget_->mutex_);
    return ended_;
}

}  // namespace http
