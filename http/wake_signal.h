#pragma once
// A wake-up for a coroutine waiting on an executor: a channel that holds
// nothing, so that a wake reaches a coroutine that waits and is lost when
// none does (waiters test their condition first). No timer: on Windows asio
// starts a thread for a context's timers with the first one, and that thread
// wakes every few minutes for the rest of the process's life. The channel is
// made at the first wait: most never wait.
//
// Used on one executor (a connection's strand) only.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>

#include <optional>
#include <system_error>

namespace http {

struct WakeSignal {
    asio::awaitable<void> wait(const asio::any_io_executor& executor);
    // Called from C callbacks too, which must not throw. The waiter is
    // resumed by a post, never inside the call.
    void wake() noexcept;

    // The flag carries nothing: asio 1.22 cannot instantiate a channel whose
    // messages are a bare error code.
    std::optional<asio::experimental::channel<void(std::error_code, bool)>> channel;
};

}  // namespace http
