#pragma once
// One budget for what the connections of a server hold for their clients:
// request bodies being collected, kept header fields, replies, the shared
// texts a pending reply references; and, at a fixed price each, the state
// an open connection and an open HTTP/2 stream keep outside those buffers.
//
// Four parts, each with one lifetime:
// - a BudgetAccount per request counts what that request holds, by kind
//   (Held). The bytes are charged by the buffers that hold them (Counted, in
//   http/counted.h), from allocation to free, never by hand;
// - a BudgetShare per connection: the first BudgetAllowance bytes its
//   accounts hold are its own, counted on the connection's thread only; the
//   budget sees what lies beyond. So a request that holds little (a `GET
//   /ping`) takes no lock, allocates nothing and touches no line of memory
//   shared with another connection;
// - a BudgetWaiter per connection that stops taking bytes from its client
//   while the budget is full and it holds beyond its allowance;
// - a BudgetSeat per connection: the price of what the connection keeps
//   (ConnectionStateCost), charged to the budget itself from its accept to
//   the moment that state is freed, and the connection's place among the
//   open ones in the order they were accepted, idle or not. A new connection
//   that finds no room for its seat ends the oldest idle ones, and is
//   refused when they cannot cover it: the listener is bounded by the budget.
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
// Thread-safety: an account, its share, the share's waiter and the seat belong to one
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

// The price of an open connection, charged to the budget (not to the
// connection's allowance, which stays its own) from its accept until its
// state is freed: the read buffer, the batch of frames being written, the
// parser or nghttp2's session, the tasks and strand that serve it, and what
// the system keeps for its socket. Measured as what the process holds in
// malloc's blocks per connection that opened and went quiet
// (bench/state_cost.cpp on the host: 7 KiB before its first byte, 22 KiB
// for HTTP/1 after one `ping`, 46 KiB for an HTTP/2 session after its
// SETTINGS), beside the resident memory of the service under Wine per idle
// session (bench/memory.sh `idle-sessions`: about 35 KiB): the largest,
// rounded up. A write batch in flight holds up to 80 KiB more for a while.
inline constexpr std::size_t ConnectionStateCost = 48 * 1024;

// The kinds of bytes a request holds, each with its own lifetime: kept header
// fields until the request ends, its body while it is collected and read,
// its reply (own bytes and the shared texts it references) until sent, and
// the fixed price of its record (an HTTP/2 stream's) while that lives.
enum class Held : unsigned char { Fields, Body, Reply, State };
inline constexpr std::size_t HeldKinds = 4;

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
class BudgetSeat;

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
    friend class BudgetSeat;

    bool has_room_locked() const { return used_ < limit_; }
    // Asks the oldest idle connections to end until what the budget holds,
    // less what is on its way back, is within the limit. False, asking none,
    // when the idle ones cannot cover it.
    bool end_idle_seats_locked();
    const BudgetShare* largest_locked() const;
    // Wakes every waiter that may go on now, or that is to learn that one of
    // its requests is to end.
    void wake_locked() noexcept;

    mutable std::mutex mutex_;
    const std::size_t limit_;
    std::size_t used_ = 0;
    std::size_t ending_ = 0;         // held by accounts and seats that were asked to end, not yet freed
    budget_detail::List shares_;     // the shares that hold beyond their allowance
    budget_detail::List waiters_;
    budget_detail::List seats_;      // every open connection's seat, oldest first
    budget_detail::List admitting_;  // the seats of new connections that wait for room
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

// An open connection's seat: ConnectionStateCost charged to the budget from
// its constructor to its destructor (one lock each, nothing else), and its
// place in accept order. Made when the connection is accepted, destroyed
// when the last of the connection's state is freed: a connection asked to
// end holds its price until then, as room to come, not room.
//
// A connection is idle while no request of it is in flight (HTTP/1: between
// requests, no byte of the next one taken; HTTP/2: no open stream, nothing
// queued to send). Only an idle one is ever asked to end for a new
// connection; idle() and busy() are the connection's, on its own executor,
// and take no lock.
class BudgetSeat {
public:
    // Called with the budget's lock held, from any thread: each must only
    // post. `end` asks the connection to end (close, on its own executor);
    // `admit` tells a new connection that waited that its room has come,
    // and should it fail (it allocates), `end` is called instead; should
    // that fail too, the seat waits for the budget's next change.
    using Call = void (*)(void* owner);

    // A seat for a new connection, which is not idle yet. With no budget
    // there is always room.
    BudgetSeat(std::shared_ptr<MemoryBudget> budget, Call end, Call admit, void* owner);
    ~BudgetSeat();
    BudgetSeat(const BudgetSeat&) = delete;
    BudgetSeat& operator=(const BudgetSeat&) = delete;

    // Whether the connection may be served: Now; Coming when it asked idle
    // connections to end and waits for their room (one `admit` or `end`
    // follows); None when no room can be made, and it is to close unread.
    BudgetAccount::Room admission() const { return admission_; }

    // No request of the connection is in flight: a new connection may end it.
    void idle() noexcept;
    // A request begins: false when the connection was asked to end meanwhile.
    [[nodiscard]] bool busy() noexcept;

private:
    friend class MemoryBudget;

    enum State : unsigned char { Busy, Idle, Ending };

    std::shared_ptr<MemoryBudget> budget_;
    Call end_;
    Call admit_;
    void* owner_;
    BudgetAccount::Room admission_ = BudgetAccount::Room::Now;
    // Busy -> Idle and back by the connection; Idle -> Ending by the budget,
    // under its lock, and then for good.
    std::atomic<State> state_{Busy};
    budget_detail::Link link_;     // in the budget's seats
    budget_detail::Link waiting_;  // in the budget's admitting while it waits for room; under the lock
};

}  // namespace http
