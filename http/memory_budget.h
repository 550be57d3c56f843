#pragma once
// One budget for what the connections of a server hold for their clients:
// request bodies being collected, kept header fields, reply bytes that are
// not shared. A connection's own fixed buffers (its read buffer, its batch
// of frames being written) are its allowance and are not counted.
//
// Bytes already in hand are always taken: the budget never loses a byte.
// When it is full, the connections that hold bytes stop taking more from
// their clients (no read on HTTP/1, no WINDOW_UPDATE on HTTP/2) until bytes
// come back. A new request that finds no room asks the holders that hold the
// most to end, and is served: with no time-outs, clients that hold their
// share and never finish would otherwise keep the budget full for good.
//
// Thread-safe: the connections of one server share one budget across the
// threads that serve them.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace http {

// What a connection may hold before the budget holds it back: a request head
// with its kept fields, a small body, a short reply. So a new connection's
// `GET` is read and answered however full the budget is.
inline constexpr std::size_t BudgetAllowance = 16 * 1024;

class BudgetHold;

class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::size_t limit() const { return limit_; }
    // What the holds hold now.
    std::size_t used() const;
    bool has_room() const;

private:
    friend class BudgetHold;

    struct Waiter {
        BudgetHold* hold;
        std::function<void()> wake;
    };

    bool has_room_locked() const { return used_ < limit_; }
    const BudgetHold* largest_locked() const;
    // Takes the waiters to wake once there is room, under the lock.
    std::vector<Waiter> waiters_to_wake_locked();
    static void wake_all(std::vector<Waiter>& waiters) noexcept;

    mutable std::mutex mutex_;
    const std::size_t limit_;
    std::size_t used_ = 0;
    std::size_t ending_ = 0;  // held by holds that were asked to end
    std::vector<BudgetHold*> holds_;
    std::vector<Waiter> waiters_;
};

// What one request (or, on HTTP/1, one connection) holds of a budget. With
// no budget every call does nothing and there is always room.
class BudgetHold {
public:
    // `end` asks the holder to end: reset its stream or close its
    // connection, on its own executor. It is called from any thread, with
    // no lock held, at most once; a hold without one is never ended.
    BudgetHold(std::shared_ptr<MemoryBudget> budget, std::function<void()> end);
    ~BudgetHold();
    BudgetHold(const BudgetHold&) = delete;
    BudgetHold& operator=(const BudgetHold&) = delete;

    // `n` more bytes held: never refused, they are in hand already.
    void take(std::size_t n);
    // Every byte held goes back; waiters wake if that makes room.
    void give_back_all();
    std::size_t held() const { return held_; }

    // Whether the budget has room for more.
    bool has_room() const;
    // Whether this holder may take more from its client: while the budget
    // has room, or while it holds the most of all. The one that holds the
    // most goes on, so that holders that each wait for another's bytes can
    // never all wait: the body limits bound what it can take meanwhile.
    bool may_take_more() const;
    // Called for a new request: when the budget has no room for `need`
    // more bytes, asks the other holds that hold the most to end until
    // what they hold covers it. False when too few can be ended.
    bool make_room(std::size_t need);
    // Calls `wake` once, from whichever thread makes room, or at once when
    // this hold may take more already, when it comes to hold the most of
    // the holders, or when it is asked to end. A later
    // call replaces an earlier wake that has not run.
    void when_room(std::function<void()> wake);
    // Whether the budget asked this hold to end.
    bool ended() const;

private:
    friend class MemoryBudget;

    void give_back(std::size_t n);

    std::shared_ptr<MemoryBudget> budget_;
    std::function<void()> end_;
    std::size_t held_ = 0;  // changed by the holder only; read by the budget under its lock
    bool ended_ = false;    // under the budget's lock
};

}  // namespace http
