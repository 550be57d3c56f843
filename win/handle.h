#pragma once
// Move-only owners for Win32 handles, one type per invalid-value and closing
// convention: CreateFileW reports failure with INVALID_HANDLE_VALUE, most other
// creators (CreateProcessW, CreateEventW, CreateThread, DuplicateHandle) with
// NULL; RegisterEventSourceW with NULL too, but its handle is no kernel object
// and only DeregisterEventSource closes it.

#include <windows.h>
#include <winsock2.h>

#include <utility>

namespace win {

struct NullIsInvalid {
    static HANDLE invalid() noexcept { return nullptr; }
    static void close(HANDLE h) noexcept { CloseHandle(h); }
};
struct InvalidValueIsInvalid {
    static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) noexcept { CloseHandle(h); }
};
struct EventSourceTraits {
    static HANDLE invalid() noexcept { return nullptr; }
    static void close(HANDLE h) noexcept { DeregisterEventSource(h); }
};

template <class Traits>
class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(HANDLE h) noexcept : h_(h) {}
    UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != Traits::invalid(); }

    [[nodiscard]] HANDLE release() noexcept { return std::exchange(h_, Traits::invalid()); }

    // Closing keeps the thread's last error, so that a caller can close what
    // it made and then report why the call that failed after it failed.
    void reset(HANDLE h = Traits::invalid()) noexcept {
        HANDLE old = std::exchange(h_, h);
        if (old != Traits::invalid() && old != nullptr && old != INVALID_HANDLE_VALUE) {
            DWORD saved = GetLastError();
            Traits::close(old);
            SetLastError(saved);
        }
    }

private:
    HANDLE h_ = Traits::invalid();
};

// Kernel objects: processes, threads, pipes, events.
using OwnedHandle = UniqueHandle<NullIsInvalid>;
// Files opened with CreateFileW.
using OwnedFile = UniqueHandle<InvalidValueIsInvalid>;
// Event log sources opened with RegisterEventSourceW.
using OwnedEventSource = UniqueHandle<EventSourceTraits>;

class OwnedSocket {
public:
    OwnedSocket() noexcept = default;
    explicit OwnedSocket(SOCKET s) noexcept : s_(s) {}
    OwnedSocket(OwnedSocket&& other) noexcept : s_(other.release()) {}
    OwnedSocket& operator=(OwnedSocket&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    ~OwnedSocket() { reset(); }

    SOCKET get() const noexcept { return s_; }
    explicit operator bool() const noexcept { return s_ != INVALID_SOCKET; }
    [[nodiscard]] SOCKET release() noexcept { return std::exchange(s_, INVALID_SOCKET); }

    void reset(SOCKET s = INVALID_SOCKET) noexcept {
        SOCKET old = std::exchange(s_, s);
        if (old != INVALID_SOCKET) {
            int saved = WSAGetLastError();
            closesocket(old);
            WSASetLastError(saved);
        }
    }

private:
    SOCKET s_ = INVALID_SOCKET;
};

}  // namespace win
