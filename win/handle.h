#pragma once
// Move-only owners for Win32 handles and sockets: one template, and per kind a
// traits type with the value type, the value an empty owner holds, which
// values are no handle at all, and the call that closes one.
//
// CreateFileW reports failure with INVALID_HANDLE_VALUE, most other creators
// (CreateProcessW, CreateEventW, CreateThread, DuplicateHandle) with NULL, so
// neither is ever a handle to close, whatever the kind; an empty owner holds
// the value its creator fails with, so that get() on it reads as that
// creator's failure. RegisterEventSourceW also fails with NULL, but its handle
// is no kernel object and only DeregisterEventSource closes it. Sockets fail
// with INVALID_SOCKET and close with closesocket.

// winsock2.h first: it must come before windows.h, and brings it in.
#include <winsock2.h>

#include <windows.h>

#include <utility>

namespace win {

inline bool is_handle(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Kernel objects: processes, threads, pipes, events.
struct KernelHandleTraits {
    using value_type = HANDLE;
    static HANDLE empty() noexcept { return nullptr; }
    static bool is_valid(HANDLE h) noexcept { return is_handle(h); }
    static void close(HANDLE h) noexcept { CloseHandle(h); }
};
// Files opened with CreateFileW.
struct FileTraits : KernelHandleTraits {
    static HANDLE empty() noexcept { return INVALID_HANDLE_VALUE; }
};
// Event log sources opened with RegisterEventSourceW.
struct EventSourceTraits : KernelHandleTraits {
    static void close(HANDLE h) noexcept { DeregisterEventSource(h); }
};
struct SocketTraits {
    using value_type = SOCKET;
    static SOCKET empty() noexcept { return INVALID_SOCKET; }
    static bool is_valid(SOCKET s) noexcept { return s != INVALID_SOCKET; }
    static void close(SOCKET s) noexcept { closesocket(s); }
};

template <class Traits>
class Owned {
public:
    using value_type = typename Traits::value_type;

    Owned() noexcept = default;
    explicit Owned(value_type v) noexcept : v_(v) {}
    Owned(Owned&& other) noexcept : v_(other.release()) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    value_type get() const noexcept { return v_; }
    // True exactly when reset() would close what is held.
    explicit operator bool() const noexcept { return Traits::is_valid(v_); }

    [[nodiscard]] value_type release() noexcept { return std::exchange(v_, Traits::empty()); }

    // Closing keeps the thread's last error (WSAGetLastError reads the same
    // value), so that a caller can close what it made and then report why
    // the call that failed after it failed.
    void reset(value_type v = Traits::empty()) noexcept {
        value_type old = std::exchange(v_, v);
        if (Traits::is_valid(old)) {
            DWORD saved = GetLastError();
            Traits::close(old);
            SetLastError(saved);
        }
    }

private:
    value_type v_ = Traits::empty();
};

using OwnedHandle = Owned<KernelHandleTraits>;
using OwnedFile = Owned<FileTraits>;
using OwnedEventSource = Owned<EventSourceTraits>;
using OwnedSocket = Owned<SocketTraits>;

}  // namespace win
