/*
 * Parks a coroutine in a channel receive that a later wake completes; before the first wait there
 * is no channel and wake does nothing.
 */
#include "http/wake_signal.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace http {

asio::awaitable<void> WakeSignal::wait(const asio::any_io_executor& executor) {
    if (!channel) channel.emplace(executor);
    // Redirected here, an error such as a cancelled receive ends the wait by returning, not by
    // throwing.
    std::error_code ignored;
    (void)co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
}

void WakeSignal::wake() noexcept {
    try {
        if (channel) (void)channel->try_send(std::error_code{}, true);
    } catch (...) {}
}

}  // namespace http
