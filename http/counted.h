#pragma once
// The only way the HTTP layer holds a client's bytes: a value whose heap
// memory is charged to its request's account as it grows and credited as it
// shrinks or is destroyed. What is counted is what the value's buffers
// allocated (capacities, not lengths, and each element's record), so that a
// container's growth cannot hold more than its account says.
//
// A wrapper rather than a counting allocator: the Request and Reply that the
// application sees stay plain strings and vectors, and a reply built on any
// thread is counted once the layer takes it, on the connection's executor
// where its account lives.

#include "http/memory_budget.h"
#include "http/message.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace http {

// The heap bytes a value holds. Shared texts count in full for every reply
// that references them: over-counting them makes those replies the first to
// be ended, the safe side.
std::size_t heap_bytes(const std::string& text);
std::size_t heap_bytes(const std::vector<Header>& headers);
std::size_t heap_bytes(const std::vector<SharedText>& texts);
std::size_t heap_bytes(const Request& request);
std::size_t heap_bytes(const Reply& reply);

template <class T>
class Counted {
public:
    Counted(BudgetAccount& account, Held kind) : account_(&account), kind_(kind) {}
    Counted(BudgetAccount& account, Held kind, T value) : account_(&account), kind_(kind), value_(std::move(value)) {
        recount();
    }
    ~Counted() { account_->credit(kind_, counted_ + handed_over_); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

    const T& get() const { return value_; }
    const T* operator->() const { return &value_; }

    // Changes the value through `change(T&)`, then charges or credits the
    // difference in what it holds, whether or not the change completed.
    template <class F>
    decltype(auto) edit(F&& change) {
        struct Recount {
            explicit Recount(Counted& c) : counted(c) {}
            Recount(const Recount&) = delete;
            Recount& operator=(const Recount&) = delete;
            ~Recount() { counted.recount(); }
            Counted& counted;
        } recount(*this);
        return std::forward<F>(change)(value_);
    }

    // Gives the value to its reader. What it held stays counted until
    // reset() or the end of this wrapper: the reader holds it meanwhile.
    T hand_over() {
        T out = std::move(value_);
        value_ = T{};
        handed_over_ += std::exchange(counted_, heap_bytes(value_));
        return out;
    }

    // Frees the value; everything it held is given back.
    void reset() noexcept {
        value_ = T{};
        account_->credit(kind_, counted_ + handed_over_);
        counted_ = 0;
        handed_over_ = 0;
    }

    std::size_t counted() const { return counted_ + handed_over_; }

private:
    void recount() noexcept {
        const std::size_t now = heap_bytes(value_);
        if (now > counted_) account_->charge(kind_, now - counted_);
        if (now < counted_) account_->credit(kind_, counted_ - now);
        counted_ = now;
    }

    BudgetAccount* account_;
    Held kind_;
    T value_{};
    std::size_t counted_ = 0;
    std::size_t handed_over_ = 0;
};

// A fixed price charged to an account for as long as this lives: the state
// a record keeps outside its counted buffers (an HTTP/2 stream's, nghttp2's
// own among it), given back when the record is destroyed.
class Priced {
public:
    Priced(BudgetAccount& account, Held kind, std::size_t price) : account_(account), kind_(kind), price_(price) {
        account_.charge(kind_, price_);
    }
    ~Priced() { account_.credit(kind_, price_); }
    Priced(const Priced&) = delete;
    Priced& operator=(const Priced&) = delete;

private:
    BudgetAccount& account_;
    Held kind_;
    std::size_t price_;
};

}  // namespace http
