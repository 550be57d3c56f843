#include "service/windows/runtime.h"

#include "service/hub/fatal.h"
#include "service/windows/blocking.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace service::windows {
namespace {

// One context for all threads, not one per thread: on Windows it is one
// completion port, which wakes the thread that waited last and lets no more
// than `runtime_threads()` run at once. No timer is made here: asio starts a
// thread for a context's timers with its first one, and that thread wakes
// every five minutes for the rest of the process's life.
struct Runtime {
    Runtime() : io(static_cast<int>(runtime_threads())), keep_running(asio::make_work_guard(io)) {}

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running;
    std::vector<std::thread> threads;

    void start_threads() {
        for (unsigned i = 1; i < runtime_threads(); ++i) {
            try {
                threads.emplace_back([this] { run_thread(); });
            } catch (...) {
                hub::fatal("cannot start a runtime worker thread", std::current_exception());
            }
        }
    }

    void run_thread() noexcept {
        try {
            io.run();
        } catch (...) {
            hub::fatal("runtime worker failed", std::current_exception());
        }
    }

    void shut_down() noexcept {
        keep_running.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
        wait_for_blocking_work();
    }
};

}  // namespace

unsigned runtime_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

void run_on_runtime(const Body& body) noexcept {
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>();
    } catch (...) {
        return;
    }
    runtime->start_threads();
    try {
        asio::co_spawn(runtime->io, body(), [io = &runtime->io](const std::exception_ptr& error) {
            if (error) hub::fatal("service body failed", error);
            io->stop();
        });
    } catch (...) {
        hub::fatal("service body failed", std::current_exception());
    }
    runtime->run_thread();
    runtime->shut_down();
}

}  // namespace service::windows
