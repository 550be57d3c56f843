// The listening socket and accepted sockets as the system sees them.

#include "http/server.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>

#ifdef _WIN32
#include <windows.h>
#endif

namespace http {
namespace {

const asio::ip::tcp::endpoint AnyLoopbackPort(asio::ip::make_address_v4("127.0.0.1"), 0);

TEST(Listener, SetsNoAddressReuseAndRefusesAPortInUse) {
    asio::io_context io;
    asio::ip::tcp::acceptor first(io);
    ASSERT_FALSE(open_listener(first, AnyLoopbackPort, 128));
    asio::socket_base::reuse_address reuse;
    first.get_option(reuse);
    EXPECT_FALSE(reuse.value());
    EXPECT_TRUE(first.non_blocking());

    asio::ip::tcp::acceptor second(io);
    const std::error_code ec = open_listener(second, first.local_endpoint(), 128);
    EXPECT_EQ(ec, asio::error::address_in_use) << ec.message();
    EXPECT_FALSE(second.is_open());
}

#ifdef _WIN32
bool inheritable(SOCKET s) {
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
    return (flags & HANDLE_FLAG_INHERIT) != 0;
}

TEST(Listener, ListeningAndAcceptedSocketsAreNotInheritable) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    ASSERT_FALSE(open_listener(acceptor, AnyLoopbackPort, 128));
    EXPECT_FALSE(inheritable(acceptor.native_handle()));

    asio::ip::tcp::socket accepted(io);
    std::future<std::error_code> result = asio::co_spawn(io, accept_connection(acceptor, accepted), asio::use_future);
    // A socket made by asio itself, which is the reason for the above: it
    // shows that the check can see inheritance at all.
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    EXPECT_TRUE(inheritable(client.native_handle()));
    io.run();
    ASSERT_FALSE(result.get());
    ASSERT_TRUE(accepted.is_open());
    EXPECT_FALSE(inheritable(accepted.native_handle()));
    EXPECT_EQ(accepted.remote_endpoint(), client.local_endpoint());
}
#endif

}  // namespace
}  // namespace http
