#include "http/memory_budget.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace http {

namespace budget_detail {

void Link::insert_before(Link& at, void* linked_owner) noexcept {
    owner = linked_owner;
    prev = at.prev;
    next = &at;
    at.prev->next = this;
    at.prev = this;
}

void Link::unlink() noexcept {
    prev->next = next;
    next->prev = prev;
    prev = next = nullptr;
}

}  // namespace budget_detail

std::size_t MemoryBudget::used() const {
    std::lock_guard lock(mutex_);
    return used_;
}

bool MemoryBudget::has_room() const {
    std::lock_guard lock(mutex_);
    return has_room_locked();
}

const BudgetShare* MemoryBudget::largest_locked() const {
    const BudgetShare* largest = nullptr;
    for (const budget_detail::Link* at = shares_.next; at != &shares_; at = at->next) {
        const BudgetShare& share = at->of<BudgetShare>();
        if (share.live_locked() == 0) continue;
        if (largest == nullptr || share.live_locked() > largest->live_locked()) largest = &share;
    }
    return largest;
}

namespace {

// Tells a party that waits, or ends it when it cannot be told. False when
// neither could be posted: it is left waiting, and the budget's next change
// tries again.
bool tell(void (*call)(void*), void (*instead)(void*), void* owner) noexcept {
    try {
        call(owner);
        return true;
    } catch (...) {
        try {
            instead(owner);
            return true;
        } catch (...) {
            return false;
        }
    }
}

}  // namespace

void MemoryBudget::wake_locked() noexcept {
    // A new connection that waits for its seat's room goes on once its price
    // is within the limit.
    if (!admitting_.empty() && used_ <= limit_) {
        for (budget_detail::Link* at = admitting_.next; at != &admitting_;) {
            budget_detail::Link* next = at->next;
            const BudgetSeat& seat = at->of<BudgetSeat>();
            if (tell(seat.admit_, seat.end_, seat.owner_)) at->unlink();
            at = next;
        }
    }
    if (waiters_.empty()) return;
    const bool room = has_room_locked();
    const BudgetShare* largest = room ? nullptr : largest_locked();
    for (budget_detail::Link* at = waiters_.next; at != &waiters_;) {
        budget_detail::Link* next = at->next;
        BudgetWaiter& waiter = at->of<BudgetWaiter>();
        const BudgetShare& share = *waiter.share_;
        // Back within its allowance, a connection may take more whatever
        // the budget holds: it asks nothing of it.
        if (room || (!waiter.room_only_ && (&share == largest || share.ending_ != 0 || share.charged_ == 0))) {
            if (tell(waiter.wake_, waiter.give_up_, waiter.owner_)) at->unlink();
        }
        at = next;
    }
}

BudgetShare::BudgetShare(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {
    // Without a budget nothing is counted beyond the accounts themselves.
    if (!budget_) allowance_left_ = std::numeric_limits<std::size_t>::max();
}

bool BudgetShare::has_room() const { return !budget_ || budget_->has_room(); }

BudgetAccount::~BudgetAccount() {
    for (std::size_t kind = 0; kind < HeldKinds; ++kind) {
        if (held_[kind] != 0) credit(static_cast<Held>(kind), held_[kind]);
    }
}

std::size_t BudgetAccount::held() const {
    std::size_t total = 0;
    for (const std::size_t n : held_) total += n;
    return total;
}

void BudgetAccount::charge(Held kind, std::size_t n) noexcept {
    if (n == 0) return;
    held_[static_cast<std::size_t>(kind)] += n;
    BudgetShare& share = *share_;
    const std::size_t own = std::min(n, share.allowance_left_);
    share.allowance_left_ -= own;
    own_ += own;
    const std::size_t rest = n - own;
    if (rest == 0) return;
    MemoryBudget& budget = *share.budget_;
    std::lock_guard lock(budget.mutex_);
    if (charged_ == 0) link_.insert_before(share.accounts_, this);
    if (share.charged_ == 0) share.link_.insert_before(budget.shares_, &share);
    charged_ += rest;
    share.charged_ += rest;
    budget.used_ += rest;
    if (ended_.load(std::memory_order_relaxed)) {
        share.ending_ += rest;
        budget.ending_ += rest;
    }
    // Grown while its connection waits, the share may have come to hold the
    // most: then it is the one that goes on.
    if (share.waiter_ != nullptr && share.waiter_->link_.linked()) budget.wake_locked();
}

void BudgetAccount::credit(Held kind, std::size_t n) noexcept {
    if (n == 0) return;
    held_[static_cast<std::size_t>(kind)] -= n;
    BudgetShare& share = *share_;
    // What lies beyond the allowance goes back first: it is what others wait for.
    const std::size_t back = std::min(n, charged_);
    if (back != 0) {
        MemoryBudget& budget = *share.budget_;
        std::lock_guard lock(budget.mutex_);
        charged_ -= back;
        share.charged_ -= back;
        budget.used_ -= back;
        if (ended_.load(std::memory_order_relaxed)) {
            share.ending_ -= back;
            budget.ending_ -= back;
        }
        if (charged_ == 0) link_.unlink();
        if (share.charged_ == 0) share.link_.unlink();
        budget.wake_locked();
    }
    const std::size_t own = n - back;
    own_ -= own;
    if (share.budget_) share.allowance_left_ += own;
}

BudgetAccount::Room BudgetAccount::make_room(std::size_t need) {
    const std::shared_ptr<MemoryBudget>& shared = share_->budget_;
    if (!shared) return Room::Now;
    MemoryBudget& b = *shared;
    std::lock_guard lock(b.mutex_);
    const std::size_t free = b.limit_ - std::min(b.limit_, b.used_);
    if (free >= need) return Room::Now;
    // What accounts already asked to end hold is on its way back: enough of
    // it, and no other request is ended.
    while (free + b.ending_ < need) {
        BudgetAccount* largest = nullptr;
        for (budget_detail::Link* s = b.shares_.next; s != &b.shares_; s = s->next) {
            BudgetShare& share = s->of<BudgetShare>();
            for (budget_detail::Link* a = share.accounts_.next; a != &share.accounts_; a = a->next) {
                BudgetAccount& account = a->of<BudgetAccount>();
                if (&account == this || account.end_ == nullptr || account.ended_.load(std::memory_order_relaxed))
                    continue;
                if (largest == nullptr || account.charged_ > largest->charged_) largest = &account;
            }
        }
        if (largest == nullptr) break;
        try {
            largest->end_(largest->owner_);
        } catch (...) {
            break;  // not asked after all: it keeps what it holds, and is not counted as ending
        }
        largest->ended_.store(true, std::memory_order_release);
        largest->share_->ending_ += largest->charged_;
        b.ending_ += largest->charged_;
    }
    const bool coming = free + b.ending_ >= need;
    // The waiters of the requests asked to end learn it, and the one that
    // now holds the most goes on.
    b.wake_locked();
    return coming ? Room::Coming : Room::None;
}

BudgetWaiter::BudgetWaiter(BudgetShare& share, Call wake, Call give_up, void* owner)
    : share_(&share), wake_(wake), give_up_(give_up), owner_(owner) {
    if (!share.budget_) return;
    std::lock_guard lock(share.budget_->mutex_);
    share.waiter_ = this;
}

BudgetWaiter::~BudgetWaiter() {
    if (!share_->budget_) return;
    std::lock_guard lock(share_->budget_->mutex_);
    if (link_.linked()) link_.unlink();
    share_->waiter_ = nullptr;
}

bool BudgetWaiter::wait() {
    if (!share_->beyond_allowance()) return false;
    MemoryBudget& b = *share_->budget_;
    std::lock_guard lock(b.mutex_);
    if (b.has_room_locked() || b.largest_locked() == share_) return false;
    room_only_ = false;
    if (!link_.linked()) link_.insert_before(b.waiters_, this);
    return true;
}

bool BudgetWaiter::wait_for_room() {
    if (!share_->budget_) return false;
    MemoryBudget& b = *share_->budget_;
    std::lock_guard lock(b.mutex_);
    if (b.has_room_locked()) return false;
    room_only_ = true;
    if (!link_.linked()) link_.insert_before(b.waiters_, this);
    return true;
}

bool BudgetWaiter::waiting() const {
    if (!share_->budget_) return false;
    std::lock_guard lock(share_->budget_->mutex_);
    return link_.linked();
}

bool MemoryBudget::end_idle_seats_locked() {
    const auto over = [this] { return used_ > limit_ + ending_; };
    std::size_t idle = 0;
    for (const budget_detail::Link* at = seats_.next; at != &seats_; at = at->next) {
        if (at->of<BudgetSeat>().state_.load(std::memory_order_acquire) == BudgetSeat::Idle) idle += ConnectionStateCost;
    }
    if (used_ > limit_ + ending_ + idle) return false;
    for (budget_detail::Link* at = seats_.next; at != &seats_ && over(); at = at->next) {
        BudgetSeat& seat = at->of<BudgetSeat>();
        auto expected = BudgetSeat::Idle;
        // A connection whose request began meanwhile is busy, and stays.
        if (!seat.state_.compare_exchange_strong(expected, BudgetSeat::Ending, std::memory_order_acq_rel)) continue;
        try {
            seat.end_(seat.owner_);
        } catch (...) {
            seat.state_.store(BudgetSeat::Idle, std::memory_order_release);  // not asked after all
            break;
        }
        ending_ += ConnectionStateCost;
    }
    return !over();
}

BudgetSeat::BudgetSeat(std::shared_ptr<MemoryBudget> budget, Call end, Call admit, void* owner)
    : budget_(std::move(budget)), end_(end), admit_(admit), owner_(owner) {
    if (!budget_) return;
    MemoryBudget& b = *budget_;
    std::lock_guard lock(b.mutex_);
    link_.insert_before(b.seats_, this);
    b.used_ += ConnectionStateCost;  // in hand already: taken whatever the budget holds
    if (b.used_ <= b.limit_) return;
    if (!b.end_idle_seats_locked()) {
        admission_ = BudgetAccount::Room::None;
    } else if (b.used_ > b.limit_) {
        admission_ = BudgetAccount::Room::Coming;
        waiting_.insert_before(b.admitting_, this);
    }
}

BudgetSeat::~BudgetSeat() {
    if (!budget_) return;
    MemoryBudget& b = *budget_;
    std::lock_guard lock(b.mutex_);
    link_.unlink();
    if (waiting_.linked()) waiting_.unlink();
    b.used_ -= ConnectionStateCost;
    if (state_.load(std::memory_order_relaxed) == Ending) b.ending_ -= ConnectionStateCost;
    b.wake_locked();
}

void BudgetSeat::idle() noexcept {
    auto expected = Busy;
    state_.compare_exchange_strong(expected, Idle, std::memory_order_acq_rel);
}

bool BudgetSeat::busy() noexcept {
    State now = state_.load(std::memory_order_relaxed);
    if (now == Busy) return true;
    if (now == Idle && state_.compare_exchange_strong(now, Busy, std::memory_order_acq_rel)) return true;
    return now != Ending;
}

}  // namespace http
