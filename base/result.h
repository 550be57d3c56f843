#pragma once
// The one result type: a value, or the error that prevented it, and Status
// for a step that yields nothing. Each layer names its own error type (the
// JSON reader's positioned message, a Win32 call's failure) and aliases these
// over it.

#include <optional>
#include <utility>
#include <variant>

namespace base {

template <class T, class E>
class Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    E& error() { return std::get<1>(state_); }
    const E& error() const { return std::get<1>(state_); }

private:
    std::variant<T, E> state_;
};

// The outcome of a step that yields nothing: empty when it succeeded.
template <class E>
using Status = std::optional<E>;

}  // namespace base

// Returns early when the Boolean call `call(args...)` fails (returns false or
// FALSE): the caller's result is then `failed_call("call")`, found beside the
// caller (win::failed_call for the Win32 helpers), which takes the thread's
// last error and keeps the call's name for diagnostics.
#define KESTOVA_RETURN_IF_FALSE(call, ...)                   \
    do {                                                     \
        if (!(call(__VA_ARGS__))) return failed_call(#call); \
    } while (false)
