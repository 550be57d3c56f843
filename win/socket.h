#pragma once
// The owner of a Windows Sockets socket: it fails with INVALID_SOCKET and
// closes with closesocket, keeping the last error as the handle owners do.

// winsock2.h first: it must come before windows.h, and brings it in.
#include <winsock2.h>

#include "win/handle.h"

namespace win {

struct SocketTraits {
    using value_type = SOCKET;
    static SOCKET empty() noexcept { return INVALID_SOCKET; }
    static bool is_valid(SOCKET s) noexcept { return s != INVALID_SOCKET; }
    static void close(SOCKET s) noexcept {
        close_keeping_last_error([s] { closesocket(s); });
    }
};

using OwnedSocket = Owned<SocketTraits>;

}  // namespace win
