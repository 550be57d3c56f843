#pragma once
// Owners for Win32 handles: the one owner template, with a traits type per
// kind, and memory the system allocated for the caller. Sockets are in win/socket.h, BCrypt handles in
// win/bcrypt_handle.h, so that this header brings in windows.h alone.
//
// CreateFileW reports failure with INVALID_HANDLE_VALUE, most other creators
// (CreateProcessW, CreateEventW, CreateThread, DuplicateHandle) with NULL, so
// neither is ever a handle to close, whatever the kind; an empty owner holds
// the value its creator fails with, so that get() on it reads as that
// creator's failure. RegisterEventSourceW also fails with NULL, but its handle
// is no kernel object and only DeregisterEventSource closes it.

#include "base/owned.h"

#include <windows.h>

namespace win {

inline bool is_handle(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Closing keeps the thread's last error (WSAGetLastError reads the same
// value), so that a caller can close what it made and then report why the
// call that failed after it failed.
template <class Close>
void close_keeping_last_error(Close close) noexcept {
    const DWORD saved = GetLastError();
    close();
    SetLastError(saved);
}

// Kernel objects: processes, threads, pipes, events.
struct KernelHandleTraits {
    using value_type = HANDLE;
    static HANDLE empty() noexcept { return nullptr; }
    static bool is_valid(HANDLE h) noexcept { return is_handle(h); }
    static void close(HANDLE h) noexcept {
        close_keeping_last_error([h] { CloseHandle(h); });
    }
};
// Files opened with CreateFileW.
struct FileTraits : KernelHandleTraits {
    static HANDLE empty() noexcept { return INVALID_HANDLE_VALUE; }
};
// Event log sources opened with RegisterEventSourceW.
struct EventSourceTraits : KernelHandleTraits {
    static void close(HANDLE h) noexcept {
        close_keeping_last_error([h] { DeregisterEventSource(h); });
    }
};

struct RegistryKeyTraits {
    using value_type = HKEY;
    static HKEY empty() noexcept { return nullptr; }
    static bool is_valid(HKEY key) noexcept { return key != nullptr; }
    static void close(HKEY key) noexcept {
        close_keeping_last_error([key] { RegCloseKey(key); });
    }
};

template <class Traits>
using Owned = base::Owned<Traits>;

// Memory the system allocated with LocalAlloc for the caller to free
// (ConvertSidToStringSidW, GetSecurityInfo's descriptor).
template <class T>
void free_local(T* memory) noexcept {
    LocalFree(memory);
}
template <class T>
using OwnedLocal = base::OwnedPointer<T, free_local<T>>;

using OwnedHandle = Owned<KernelHandleTraits>;
using OwnedFile = Owned<FileTraits>;
using OwnedEventSource = Owned<EventSourceTraits>;
using OwnedKey = Owned<RegistryKeyTraits>;

}  // namespace win
