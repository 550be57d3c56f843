#include "service/windows/service_host.h"

#include "service/hub/control/serve.h"
#include "service/hub/process/program.h"
#include "service/windows/blocking.h"
#include "service/windows/error_render.h"
#include "service/windows/runtime.h"
#include "win/utf.h"

#include <asio/co_spawn.hpp>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace control = service::hub::control;
using service::hub::process::end_launches;

namespace service::windows {
namespace {

// What the control handler needs to tell the service manager of a stop. It
// is the registration's context, and outlives the service main function: a
// body that gives up after registering returns, and the handler stays.
struct StopReport {
    std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};
    std::atomic<DWORD> dispatcher_thread_id{0};
    std::atomic<DWORD> stop_thread_id{0};   // the thread that handled the stop
    std::atomic<bool> stop_handled{false};  // its handler is returning
};

StopReport& stop_report() {
    static StopReport report;
    return report;
}

SERVICE_STATUS status_record(DWORD state, DWORD controls_accepted) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = controls_accepted;
    status.dwWin32ExitCode = NO_ERROR;
    return status;
}

bool report_state(StopReport& report, DWORD state, DWORD wait_hint_milliseconds) noexcept {
    SERVICE_STATUS_HANDLE handle = report.status_handle.load();
    if (handle == nullptr) return false;
    SERVICE_STATUS status = status_record(state, 0);
    status.dwWaitHint = wait_hint_milliseconds;
    status.dwCheckPoint = state == SERVICE_STOPPED ? 0 : 1;
    return SetServiceStatus(handle, &status) != 0;
}

// Windows runs the control handler on the dispatcher's thread, which sends
// the service manager its answer as soon as the handler returns. Wine runs it
// on a thread of its own, which writes the answer after the handler returns;
// nothing tells when that write is done, so it is given a moment.
void wait_for_the_stop_answer(const StopReport& report) noexcept {
    constexpr DWORD AnswerGraceMilliseconds = 100;
    for (int tries = 0; tries < 100 && !report.stop_handled.load(); ++tries) Sleep(10);
    if (report.stop_thread_id.load() != report.dispatcher_thread_id.load()) Sleep(AnswerGraceMilliseconds);
}

// A service process that ends without having reported SERVICE_STOPPED is one
// that failed, to the service manager: it logs a crash and runs the recovery
// actions. The report waits until the stop has been answered, because once it
// is made the dispatcher returns and the process ends: whoever waits for the
// stopped state (an installer about to replace the executable) then finds the
// process gone, not lingering.
//
// A launch under way is let finish (or undo itself) first: a child cut off
// between its record and its resume would be left suspended, holding its
// own job open, for the next instance to end. Starts still queued or
// hashing never launch after it.
void report_stopped_once_answered(StopReport& report) noexcept {
    end_launches();
    wait_for_the_stop_answer(report);
    if (!report_state(report, SERVICE_STOPPED, 0)) ExitProcess(0);
}

// Reports stop pending and has stopped reported once the handler has
// returned, from a thread of its own: not the system thread pool, where it
// would wait behind whatever else the process has handed it. False when
// there is nothing to report through, or the report could not be made.
bool begin_stop(void* context) noexcept {
    constexpr DWORD StopWaitHintMilliseconds = 1000;
    if (context == nullptr) return false;
    StopReport& report = *static_cast<StopReport*>(context);
    report.stop_thread_id.store(GetCurrentThreadId());
    if (!report_state(report, SERVICE_STOP_PENDING, StopWaitHintMilliseconds)) return false;
    try {
        std::thread([&report] { report_stopped_once_answered(report); }).detach();
        return true;
    } catch (...) {
        // Without a thread the report is made here, before the answer.
    }
    end_launches();
    return report_state(report, SERVICE_STOPPED, 0);
}

// Ends the process without having reported SERVICE_STOPPED, once a launch
// under way has finished.
[[noreturn]] void end_now() noexcept {
    end_launches();
    ExitProcess(0);
}

// Writes in pieces rather than building the line, so that a failure to
// allocate can be reported too.
void write_error_line(std::string_view rendering) noexcept {
    // Nothing can be done about a failed write on standard error; the exit
    // code tells the failure in any case.
    constexpr std::string_view Lead = "Error: ";
    std::fwrite(Lead.data(), 1, Lead.size(), stderr);
    std::fwrite(rendering.data(), 1, rendering.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Registers the control handler, reports running once, then serves the
// control interface. Start-up failures end the body silently: the service
// keeps the state it last reported and the process stays in the dispatcher.
asio::awaitable<void> service_body() {
    auto name = service_name_wide();
    if (!name.ok()) co_return;
    StopReport& report = stop_report();
    SERVICE_STATUS_HANDLE status_handle = RegisterServiceCtrlHandlerExW(name.value().c_str(), control_handler, &report);
    if (!status_handle) co_return;
    report.status_handle.store(status_handle);

    // Before the listener exists, so that no request (a start above all)
    // meets the program of an earlier instance before the slot holds it.
    service::hub::process::adopt_program();

    SERVICE_STATUS status = status_record(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
    if (!SetServiceStatus(status_handle, &status)) co_return;

    co_await control::serve(control::BlockingExecutors{start_queue_executor(), stop_queue_executor()});
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) noexcept {
    // The start arguments are accepted and never consulted.
    std::vector<std::wstring> arguments;
    Body body;
    try {
        arguments.assign(argv, argv + argc);
        body = service_body;
    } catch (...) {
        return;  // a start-up failure, given up silently as in the body
    }
    run_on_runtime(body);
}

}  // namespace

base::Result<std::wstring, StartFailure> service_name_wide() {
    if (ServiceName.find('\0') != std::string_view::npos) return StartFailure{NameHasNul{"service name"}};
    auto wide = win::utf8_to_wide(ServiceName);
    if (!wide) return StartFailure{win::Failure{"MultiByteToWideChar", ERROR_NO_UNICODE_TRANSLATION}};
    return std::move(*wide);
}

std::string render_start_failure(const StartFailure& failure) {
    struct Render {
        std::string operator()(const NameHasNul& nul) const {
            return "invalid argument: " + std::string(nul.argument) + " contains a nul byte";
        }
        std::string operator()(const win::Failure& failed) const { return render_os_failure(failed.code); }
    };
    return std::visit(Render{}, failure);
}

namespace {

int run_dispatcher() {
    auto name = service_name_wide();
    if (!name.ok()) {
        write_error_line(render_start_failure(name.error()));
        return 1;
    }
    // The table and the name it points into outlive the dispatcher call.
    std::wstring& wide = name.value();
    SERVICE_TABLE_ENTRYW table[] = {{wide.data(), service_main}, {nullptr, nullptr}};
    // The dispatcher returns once the service has reported SERVICE_STOPPED.
    // The process ends here and now: the runtime's threads still run, and
    // nothing is to be torn down under them.
    stop_report().dispatcher_thread_id.store(GetCurrentThreadId());
    if (StartServiceCtrlDispatcherW(table)) ExitProcess(0);
    write_error_line(render_start_failure(win::failed_call("StartServiceCtrlDispatcherW")));
    return 1;
}

}  // namespace

int run_service_dispatcher() noexcept {
    try {
        return run_dispatcher();
    } catch (...) {
        // Only allocation throws on the way: the name's conversion and the
        // rendering of a failure.
        write_error_line("out of memory");
        return 1;
    }
}

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void* context) noexcept {
    switch (control) {
    case SERVICE_CONTROL_STOP:
        // No orderly shutdown: the child, the connections and the capture
        // threads are left as they are; only a launch under way is waited
        // for. Stop pending is reported now and stopped once this handler
        // has returned and the service manager has its answer; the
        // dispatcher then returns and the process ends. Without a report to
        // make it ends here.
        if (!begin_stop(context)) end_now();
        static_cast<StopReport*>(context)->stop_handled.store(true);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

}  // namespace service::windows
