#pragma once
// One budget for what the connections of a server hold for their clients:
// request bodies being collected, kept header fields, replies, the shared
// texts a pending reply references. A connection's own fixed buffers (its
// read buffer, its batch of frames being written) are not counted.
//
// Three parts, each with one lifetime:
// - a BudgetAccount per request counts what that request holds, by kind
//   (Held). The bytes are charged by the buffers that hold them (Counted, in
//   http/counted.h), from allocation to free, never by hand;
// - a BudgetShare per connection: the first BudgetAllowance bytes its
//   accounts hold are its own, counted on the connection's thread only; the
//   budget sees what lies beyond. So a request that holds little (a `GET
//   /ping`) takes no lock, allocates nothing and touches no line of memory
//   shared with another connection;
// - a BudgetWaiter per connection that stops taking bytes from its client
//   while the budget is full and it holds beyond its allowance.
//
// Bytes already in hand are always taken: the budget never loses a byte.
// When it is full, the connections that hold beyond their allowance stop
// taking more from their clients (HTTP/1: no read; HTTP/2: no read and no
// WINDOW_UPDATE) until bytes come back, except the one that holds the most:
// it goes on, so that holders that each wait for another's bytes can never
// all wait. A new request that would hold bytes and finds no room asks the
// requests that hold the most to end, and is served: with no time-outs,
// clients that hold their share and never finish would otherwise keep the
// budget full for good.
//
// Thread-safety: an account, its share and the share's waiter belong to one
// connection and are used on its executor only; the budget is shared by the
// connections across the threads that serve them. Nothing that gives bytes
// back, ends a wait or destroys one of these can throw or allocate.

#include <atomic>
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

namespace http {

// What a connection may hold before the budget holds it back, and so what it
// reads from its socket at once: a request head with its kept fields, a
// small body, a short reply. A new connection's `GET` is read and answered
// however full the budget is.
inline constexpr std::size_t BudgetAllowance = 16 * 1024;

// The kinds of bytes a request holds, each with its own lifetime: kept header
// fields until the request ends, its body while it is collected and read,
// its reply (own bytes and the shared texts it references) until sent.
enum class Held : unsigned char { Fields, Body, Reply };
inline constexpr std::size_t HeldKinds = 3;

namespace budget_detail {
// A link of an intrusive list: registering and leaving allocate nothing, so
// neither can fail. A list is a link whose neighbours are its ends.
struct Link {
    Link* prev = nullptr;
    Link* next = nullptr;
    void* owner = nullptr;  // the object this link is a member of
    bool linked() const { return prev != nullptr; }
    void insert_before(Link& at, void* linked_owner) noexcept;
    void unlink() noexcept;
    template <class T>
    T& of() const {
        return *static_cast<T*>(owner);
    }
};
struct List : Link {
    List() { prev = next = this; }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    bool empty() const { return next == this; }
};
}  // namespace budget_detail

class BudgetShare;
class BudgetAccount;
class BudgetWaiter;

class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::size_t limit() const { return limit_; }
    // What the shares hold beyond their allowances now.
    std::size_t used() const;
    bool has_room() const;

private:
    friend class BudgetShare;
    friend class BudgetAccount;
    friend class BudgetWaiter;

    bool has_room_locked() const { return used_ < limit_; }
    const BudgetShare* largest_locked() const;
    // Wakes every waiter that may go on now, or that is to learn that one of
    // its requests is to end.
    void wake_locked() noexcept;

    mutable std::mutex mutex_;
    const std::size_t limit_;
    std::size_t used_ = 0;
    std::size_t ending_ = 0;         // held by accounts that were asked to end, not yet freed
    budget_detail::List shares_;     // the shares that hold beyond their allowance
    budget_detail::List waiters_;
};

// What one connection holds: its allowance, then what it holds of the budget.
// With no budget there is always room.
class BudgetShare {
public:
    explicit BudgetShare(std::shared_ptr<MemoryBudget> budget);
    // After every account and the waiter of this share.
    ~BudgetShare() = default;
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    // Whether this connection holds beyond its allowance: only then does it
    // ask the budget anything.
    bool beyond_allowance() const { return charged_ != 0; }
    // What it holds of the budget (beyond its allowance).
    std::size_t charged() const { return charged_; }
    bool has_room() const;
    const std::shared_ptr<MemoryBudget>& budget() const { return budget_; }

private:
    friend class MemoryBudget;
    friend class BudgetAccount;
    friend class BudgetWaiter;

    std::size_t live_locked() const { return charged_ - ending_; }

    std::shared_ptr<MemoryBudget> budget_;
    std::size_t allowance_left_ = BudgetAllowance;  // the connection's thread only
    std::size_t charged_ = 0;                       // written by its accounts under the lock
    std::size_t ending_ = 0;                        // of charged_, by accounts asked to end; under the lock
    budget_detail::Link link_;                      // in the budget's shares while charged_ != 0
    budget_detail::List accounts_;                  // its accounts that hold beyond the allowance
    BudgetWaiter* waiter_ = nullptr;                // under the lock
};

// What one request holds, by kind. Charged and credited by the buffers that
// hold the bytes; destroyed, it gives back what is left.
class BudgetAccount {
public:
    // Asks the request's owner to end it: reset its stream or close its
    // connection, on its own executor. Called with the budget's lock held,
    // from any thread, at most once, while the account lives: it must only
    // post. An account without one is never ended.
    using End = void (*)(void* owner);

    explicit BudgetAccount(BudgetShare& share, End end = nullptr, void* owner = nullptr)
        : share_(&share), end_(end), owner_(owner) {}
    ~BudgetAccount();
    BudgetAccount(const BudgetAccount&) = delete;
    BudgetAccount& operator=(const BudgetAccount&) = delete;

    // `n` more bytes held: never refused, they are in hand already.
    void charge(Held kind, std::size_t n) noexcept;
    void credit(Held kind, std::size_t n) noexcept;

    std::size_t held() const;
    std::size_t held(Held kind) const { return held_[static_cast<std::size_t>(kind)]; }
    // What of it lies beyond the connection's allowance.
    std::size_t charged() const { return charged_; }

    // For a new request, or a reply, that holds bytes: when the budget has
    // no room for `need` more, asks the other requests that hold the most to
    // end until what they hold covers it. Only bytes given back count as
    // room: a request asked to end holds its bytes until it frees them (its
    // handler may still be at work, its reset may wait behind a client that
    // does not read), so what it holds is room to come, not room.
    enum class Room { Now, Coming, None };
    Room make_room(std::size_t need);
    // Whether the budget asked this request to end.
    bool ended() const { return ended_.load(std::memory_order_acquire); }

private:
    friend class MemoryBudget;

    BudgetShare* share_;
    End end_;
    void* owner_;
    std::array<std::size_t, HeldKinds> held_{};
    std::size_t own_ = 0;      // of held, within the share's allowance
    std::size_t charged_ = 0;  // of held, beyond it; written under the lock
    std::atomic<bool> ended_{false};
    budget_detail::Link link_;  // in the share's accounts while charged_ != 0
};

// A connection that waits for room. Woken once per wait(): when the budget
// has room, when its share comes to hold the most, when what it holds falls
// back within its allowance, or when one of its requests is asked to end.
class BudgetWaiter {
public:
    // Called with the budget's lock held, from any thread: each must only
    // post. `wake` resumes the connection on its executor; should it fail
    // (it allocates), `give_up` ends the connection instead, and should
    // that fail too, the waiter stays waiting for the next wake.
    using Call = void (*)(void* owner);

    BudgetWaiter(BudgetShare& share, Call wake, Call give_up, void* owner);
    ~BudgetWaiter();
    BudgetWaiter(const BudgetWaiter&) = delete;
    BudgetWaiter& operator=(const BudgetWaiter&) = delete;

    // False when the connection may take more now: the budget has room, its
    // share holds the most, or it holds within its allowance. Otherwise the
    // waiter waits, and one wake follows.
    bool wait();
    // For a request that made room (BudgetAccount::Room::Coming): false when
    // the budget has room now; otherwise the waiter waits until it has,
    // whatever the connection holds, and one wake follows.
    bool wait_for_room();
    bool waiting() const;

private:
    friend class MemoryBudget;
    friend class BudgetAccount;

    BudgetShare* share_;
    Call wake_;
    Call give_up_;
    void* owner_;
    bool room_only_ = false;    // woken by room only (wait_for_room); under the lock
    budget_detail::Link link_;  // in the budget's waiters while waiting
};

}  // namespace http
