#include "service/windows/service_host.h"

#include "service/hub/serve.h"
#include "service/windows/error_render.h"
#include "service/windows/runtime.h"
#include "win/utf.h"

#include <asio/co_spawn.hpp>

#include <cstdio>
#include <vector>

namespace service {
namespace {

void write_error_line(const std::string& rendering) noexcept {
    // Nothing can be done about a failed write on standard error; the exit
    // code tells the failure in any case.
    const std::string line = "Error: " + rendering + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Registers the control handler, reports running once, then serves the
// control interface. Start-up failures end the body silently: the service
// keeps the state it last reported and the process stays in the dispatcher.
asio::awaitable<void> service_body(asio::any_io_executor connection_executor) {
    auto name = service_name_wide();
    auto* wide = std::get_if<std::wstring>(&name);
    if (!wide) co_return;
    SERVICE_STATUS_HANDLE status_handle = RegisterServiceCtrlHandlerExW(wide->c_str(), control_handler, nullptr);
    if (!status_handle) co_return;

    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = SERVICE_RUNNING;
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    status.dwWin32ExitCode = NO_ERROR;
    if (!SetServiceStatus(status_handle, &status)) co_return;

    co_await hub::serve(connection_executor);
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) noexcept {
    // The start arguments are accepted and never consulted.
    std::vector<std::wstring> arguments;
    try {
        arguments.assign(argv, argv + argc);
    } catch (...) {
        return;
    }
    run_on_runtime([](asio::any_io_executor connections) { return service_body(connections); });
}

}  // namespace

std::variant<std::wstring, StartFailure> service_name_wide() {
    if (ServiceName.find('\0') != std::string_view::npos) return StartFailure{NameHasNul{"service name"}};
    auto wide = win::utf8_to_wide(ServiceName);
    if (!wide) return StartFailure{OsFailure{ERROR_NO_UNICODE_TRANSLATION}};
    return std::move(*wide);
}

std::string render_start_failure(const StartFailure& failure) {
    if (const auto* nul = std::get_if<NameHasNul>(&failure)) {
        return "invalid argument: " + std::string(nul->argument) + " contains a nul byte";
    }
    return render_os_failure(std::get<OsFailure>(failure).code);
}

int run_service_dispatcher() noexcept {
    auto name = service_name_wide();
    if (const auto* failure = std::get_if<StartFailure>(&name)) {
        write_error_line(render_start_failure(*failure));
        return 1;
    }
    // The table and the name it points into outlive the dispatcher call.
    std::wstring& wide = std::get<std::wstring>(name);
    SERVICE_TABLE_ENTRYW table[] = {{wide.data(), service_main}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) return 0;
    const DWORD code = GetLastError();
    write_error_line(render_start_failure(OsFailure{code}));
    return 1;
}

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) noexcept {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            // No orderly shutdown: the child, the connections and the capture
            // threads are left as they are, and no stopped state is reported.
            ExitProcess(0);
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

}  // namespace service
