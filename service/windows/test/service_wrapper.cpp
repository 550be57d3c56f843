// Test tool: registered with the service control manager in place of the
// service, it starts the real service executable with its standard error in
// a file, waits for it, and records its exit code, so that a test can see
// what a service process writes and how it ends. The service manager accepts
// the dispatcher connection from the child.
//
//   service_wrapper.exe <service.exe> <stderr file> <exit code file>

#include "win/handle.h"

#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return 2;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    win::OwnedFile error_file(CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!error_file) return 3;

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = error_file.get();
    std::wstring command_line = L"\"" + std::wstring(argv[1]) + L"\"";
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(argv[1], command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
        return 4;
    }
    win::OwnedHandle process(info.hProcess);
    win::OwnedHandle thread(info.hThread);
    error_file.reset();

    WaitForSingleObject(process.get(), INFINITE);
    DWORD exit_code = 0;
    GetExitCodeProcess(process.get(), &exit_code);

    FILE* out = _wfopen(argv[3], L"w");
    if (!out) return 5;
    std::fprintf(out, "0x%08lX\n", static_cast<unsigned long>(exit_code));
    std::fclose(out);
    return 0;
}
