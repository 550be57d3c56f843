#include "service/windows/blocking.h"

#include "service/hub/fatal.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include "win/result.h"

#include <windows.h>

#include <string>
#endif

namespace service::windows {
namespace {

// Tasks handed over and not yet destroyed.
struct InFlight {
    std::mutex mutex;
    std::condition_variable none_left;
    unsigned count = 0;
};

InFlight& in_flight() {
    static InFlight tasks;
    return tasks;
}

void begin_task() noexcept {
    InFlight& tasks = in_flight();
    const std::lock_guard lock(tasks.mutex);
    ++tasks.count;
}

void end_task() noexcept {
    InFlight& tasks = in_flight();
    const std::lock_guard lock(tasks.mutex);
    if (--tasks.count == 0) tasks.none_left.notify_all();
}

// Runs and destroys the task on the thread that took it. The tasks are
// asio's handlers, which report their own failures; one that throws all the
// same has broken the runtime's assumptions.
void run_task(BlockingTask* raw) noexcept {
    try {
        std::unique_ptr<BlockingTask> task(raw);
        task->run();
    } catch (...) {
        hub::fatal("blocking work failed", std::current_exception());
    }
    end_task();
}

void start_own_thread(std::unique_ptr<BlockingTask> task) noexcept {
    try {
        std::thread([raw = task.get()] { run_task(raw); }).detach();
        (void)task.release();
    } catch (...) {
        hub::fatal("cannot start a thread for blocking work", std::current_exception());
    }
}

#ifdef _WIN32
void CALLBACK run_pooled(PTP_CALLBACK_INSTANCE, void* context) noexcept {
    run_task(static_cast<BlockingTask*>(context));
}

// The work hashes files and waits for children: marked as long-running, the
// pool starts another thread for the next task sooner than it would for
// short callbacks.
TP_CALLBACK_ENVIRON& long_running() {
    static TP_CALLBACK_ENVIRON environment = [] {
        TP_CALLBACK_ENVIRON e;
        InitializeThreadpoolEnvironment(&e);
        SetThreadpoolCallbackRunsLong(&e);
        return e;
    }();
    return environment;
}

// The fatal report "<what>: <call>: <system text> (os error <code>)", or
// `what` alone when even that text cannot be put together.
[[noreturn]] void fatal_failure(std::string_view what, const win::Failure& failed) noexcept {
    std::string report;
    try {
        report = std::string(what) + ": " + win::describe(failed);
    } catch (...) {
        hub::fatal(what);
    }
    hub::fatal(report);
}

void start_pooled(std::unique_ptr<BlockingTask> task) noexcept {
    if (!TrySubmitThreadpoolCallback(run_pooled, task.get(), &long_running())) {
        fatal_failure("cannot hand blocking work to the system thread pool",
                      win::failed_call("TrySubmitThreadpoolCallback"));
    }
    (void)task.release();
}
#else
// Off Windows (the benchmark) every task has a thread of its own: the
// handlers there launch nothing, and a thread that ends with its task keeps
// none idle.
void start_pooled(std::unique_ptr<BlockingTask> task) noexcept { start_own_thread(std::move(task)); }
#endif

}  // namespace

void submit_blocking(BlockingStart start, std::unique_ptr<BlockingTask> task) noexcept {
    begin_task();
    if (start == BlockingStart::Pooled) {
        start_pooled(std::move(task));
    } else {
        start_own_thread(std::move(task));
    }
}

void wait_for_blocking_work() noexcept {
    InFlight& tasks = in_flight();
    std::unique_lock lock(tasks.mutex);
    tasks.none_left.wait(lock, [&] { return tasks.count == 0; });
}

asio::execution_context& BlockingExecutor::query(asio::execution::context_t) const {
    static asio::execution_context context;
    return context;
}

}  // namespace service::windows
