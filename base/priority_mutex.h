#pragma once
// A mutex with two kinds of lockers: whoever waits in lock_first() has it
// before anyone who waits in lock(), however long that one has waited.
// Which waiter goes next is decided under the one internal mutex, at the
// moment the holder lets go, so there is no moment at which a lock() that
// has begun to wait can slip in ahead of a lock_first() that waits too.
// Among lockers of one kind there is no order. Not re-entrant.
//
// A plain std::mutex lets any of its waiters have it next: a locker that
// must not wait behind a pile of others cannot be served by it.

#include <condition_variable>
#include <mutex>

namespace base {

class PriorityMutex {
public:
    PriorityMutex() = default;
    PriorityMutex(const PriorityMutex&) = delete;
    PriorityMutex& operator=(const PriorityMutex&) = delete;
    ~PriorityMutex() = default;

    // Waits until the mutex is free, before any lock() that waits.
    void lock_first() {
        std::unique_lock inner(mutex_);
        ++first_waiting_;
        first_turn_.wait(inner, [this] { return !held_; });
        --first_waiting_;
        held_ = true;
    }

    // Waits until the mutex is free and no lock_first() waits or holds its
    // place in line.
    void lock() {
        std::unique_lock inner(mutex_);
        ++waiting_;
        turn_.wait(inner, [this] { return !held_ && first_waiting_ == 0 && first_in_line_ == 0; });
        --waiting_;
        held_ = true;
    }

    void unlock() {
        const std::lock_guard inner(mutex_);
        held_ = false;
        if (first_waiting_ != 0) {
            first_turn_.notify_one();
        } else if (waiting_ != 0 && first_in_line_ == 0) {
            turn_.notify_one();
        }
    }

    // Holds a place before every lock() for as long as it lives, without
    // waiting: no lock() has the mutex meanwhile. For first-kind lockers
    // that wait their turn elsewhere, in a queue that runs them one after
    // another, so that no lock() slips in between two of them.
    class FirstInLine {
    public:
        explicit FirstInLine(PriorityMutex& mutex) : mutex_(mutex) {
            const std::lock_guard inner(mutex_.mutex_);
            ++mutex_.first_in_line_;
        }
        FirstInLine(const FirstInLine&) = delete;
        FirstInLine& operator=(const FirstInLine&) = delete;
        ~FirstInLine() {
            const std::lock_guard inner(mutex_.mutex_);
            if (--mutex_.first_in_line_ == 0 && !mutex_.held_ && mutex_.first_waiting_ == 0 && mutex_.waiting_ != 0)
                mutex_.turn_.notify_one();
        }

    private:
        PriorityMutex& mutex_;
    };

    // The lockers waiting in lock_first() and in lock() at this moment (for
    // the tests, which must know who waits before they let the holder go).
    [[nodiscard]] unsigned waiting_first() const {
        const std::lock_guard inner(mutex_);
        return first_waiting_;
    }
    [[nodiscard]] unsigned waiting() const {
        const std::lock_guard inner(mutex_);
        return waiting_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable first_turn_;
    std::condition_variable turn_;
    bool held_ = false;
    unsigned first_waiting_ = 0;
    unsigned first_in_line_ = 0;  // places held by FirstInLine
    unsigned waiting_ = 0;
};

}  // namespace base
