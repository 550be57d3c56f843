// Test tool: sends a control code to an installed service through the
// service control manager and prints the outcome, or prints its state.
//
//   control_tool.exe control <service name> <code>  -> "result <win32 error> state <n>"
//   control_tool.exe state <service name>           -> "state <n>"

#include "base/owned.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <type_traits>

namespace {

void close_service_handle(SC_HANDLE h) { CloseServiceHandle(h); }
using OwnedScHandle = base::OwnedPointer<std::remove_pointer_t<SC_HANDLE>, close_service_handle>;

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    OwnedScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return 3;
    OwnedScHandle service(OpenServiceW(manager.get(), argv[2], SERVICE_ALL_ACCESS));
    if (!service) return 4;

    SERVICE_STATUS status{};
    if (std::wcscmp(argv[1], L"control") == 0 && argc == 4) {
        const DWORD code = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
        const DWORD result = ControlService(service.get(), code, &status) ? NO_ERROR : GetLastError();
        std::printf("result %lu state %lu\n", static_cast<unsigned long>(result),
                    static_cast<unsigned long>(status.dwCurrentState));
        return 0;
    }
    if (std::wcscmp(argv[1], L"state") == 0) {
        if (!QueryServiceStatus(service.get(), &status)) return 5;
        std::printf("state %lu\n", static_cast<unsigned long>(status.dwCurrentState));
        return 0;
    }
    return 2;
}
