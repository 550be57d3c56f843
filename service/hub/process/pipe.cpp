#include "service/hub/process/pipe.h"

#include <winternl.h>

#include <utility>

namespace service::hub::process {
namespace {

// ntdll exports it, but the MinGW headers do not declare it.
extern "C" NTSTATUS NTAPI NtCreateNamedPipeFile(PHANDLE file, ULONG access, POBJECT_ATTRIBUTES attributes,
                                                PIO_STATUS_BLOCK io_status, ULONG share_access,
                                                ULONG create_disposition, ULONG create_options, ULONG pipe_type,
                                                ULONG read_mode, ULONG completion_mode, ULONG maximum_instances,
                                                ULONG inbound_quota, ULONG outbound_quota,
                                                PLARGE_INTEGER default_timeout);

constexpr ULONG FilePipeByteStreamType = 0;
constexpr ULONG FilePipeByteStreamMode = 0;
constexpr ULONG FilePipeQueueOperation = 0;  // blocking operations
constexpr ULONG FileNonDirectoryFile = 0x40;

UNICODE_STRING counted(const wchar_t* text, USHORT bytes) {
    UNICODE_STRING s;
    s.Buffer = const_cast<wchar_t*>(text);
    s.Length = bytes;
    s.MaximumLength = bytes;
    return s;
}

// A failed call is not trusted to have left its out-parameter alone: what it
// holds then is dropped unclosed.
win::Result<win::OwnedHandle> opened(const char* call, NTSTATUS status, win::OwnedHandle handle) {
    if (status >= 0) return handle;
    static_cast<void>(handle.release());
    return win::Failure{call, RtlNtStatusToDosError(status)};
}

win::Result<win::OwnedHandle> open_pipe_namespace() {
    static constexpr wchar_t Name[] = L"\\Device\\NamedPipe\\";
    UNICODE_STRING name = counted(Name, sizeof(Name) - sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, 0, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    win::OwnedHandle handle;
    const NTSTATUS status = NtOpenFile(handle.put(), GENERIC_READ | SYNCHRONIZE, &attributes, &io,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_SYNCHRONOUS_IO_NONALERT);
    return opened("NtOpenFile", status, std::move(handle));
}

win::Result<win::OwnedHandle> create_server_end(HANDLE pipe_namespace) {
    // An empty name relative to the pipe namespace makes an instance that
    // appears in no directory: only a handle to it reaches it.
    UNICODE_STRING name = counted(L"", 0);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, 0, pipe_namespace, nullptr);
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER timeout;
    timeout.QuadPart = -120LL * 10'000'000;  // 120 s, relative, in 100 ns units
    win::OwnedHandle handle;
    // No FILE_SYNCHRONOUS_IO_* option: the service reads it overlapped.
    const NTSTATUS status = NtCreateNamedPipeFile(handle.put(), GENERIC_READ | SYNCHRONIZE, &attributes, &io,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE, 0,
                                                  FilePipeByteStreamType, FilePipeByteStreamMode,
                                                  FilePipeQueueOperation, 1, ErrorPipeQuota, ErrorPipeQuota, &timeout);
    return opened("NtCreateNamedPipeFile", status, std::move(handle));
}

win::Result<win::OwnedHandle> open_client_end(HANDLE server) {
    // The client end is opened relative to the server handle itself.
    UNICODE_STRING name = counted(L"", 0);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_INHERIT, server, nullptr);
    IO_STATUS_BLOCK io{};
    win::OwnedHandle handle;
    const NTSTATUS status =
        NtCreateFile(handle.put(), GENERIC_WRITE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io, nullptr, 0, 0,
                     FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FileNonDirectoryFile, nullptr, 0);
    return opened("NtCreateFile", status, std::move(handle));
}

}  // namespace

win::Result<ErrorPipe> create_error_pipe() {
    auto pipe_namespace = open_pipe_namespace();
    if (!pipe_namespace.ok()) return pipe_namespace.error();
    auto server = create_server_end(pipe_namespace.value().get());
    if (!server.ok()) return server.error();
    auto client = open_client_end(server.value().get());
    if (!client.ok()) return client.error();
    return ErrorPipe{std::move(server.value()), std::move(client.value())};
}

}  // namespace service::hub::process
