#include "service/windows/runtime.h"

#include "service/hub/fatal.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace service {
namespace {

unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

// One single-threaded io_context per worker, not one shared by all: a
// connection's reads, writes and handlers stay on one thread, where asio
// queues their completions without a lock and wakes no other thread for
// them. Nothing a connection runs blocks (the blocking work has its pool),
// so no worker waits while another has work.
struct Runtime {
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

    Runtime() {
        const unsigned count = worker_count();
        for (unsigned i = 0; i < count; ++i) {
            workers.push_back(std::make_unique<asio::io_context>(1));
            keep_workers.push_back(asio::make_work_guard(*workers.back()));
            // A context sets up its timers (on Windows a waitable timer and a
            // thread to wait on it) with its first timer. Doing that now keeps
            // the handles a running service holds the same from the start,
            // whichever worker first waits.
            asio::steady_timer first_timer(*workers.back());
        }
    }

    asio::io_context body{1};
    std::vector<std::unique_ptr<asio::io_context>> workers;
    std::vector<Guard> keep_workers;
    std::vector<std::thread> threads;
    std::optional<asio::thread_pool> blocking;

    void start_workers() {
        for (auto& worker : workers) {
            try {
                threads.emplace_back([io = worker.get()] { run_worker(*io); });
            } catch (...) {
                hub::fatal("cannot start a runtime worker thread", std::current_exception());
            }
        }
        try {
            blocking.emplace(BlockingThreads);
        } catch (...) {
            hub::fatal("cannot start the blocking work threads", std::current_exception());
        }
    }

    std::vector<asio::any_io_executor> worker_executors() const {
        std::vector<asio::any_io_executor> executors;
        for (const auto& worker : workers) executors.push_back(worker->get_executor());
        return executors;
    }

    static void run_worker(asio::io_context& io) noexcept {
        try {
            io.run();
        } catch (...) {
            hub::fatal("runtime worker failed", std::current_exception());
        }
    }

    void shut_down() noexcept {
        keep_workers.clear();
        for (auto& worker : workers) worker->stop();
        for (auto& thread : threads) thread.join();
        blocking->stop();
        blocking->join();
    }
};

}  // namespace

void run_on_runtime(const Body& body) noexcept {
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>();
    } catch (...) {
        return;
    }
    runtime->start_workers();
    try {
        auto task = body(runtime->worker_executors(), runtime->blocking->get_executor());
        asio::co_spawn(runtime->body, std::move(task), [](const std::exception_ptr& error) {
            if (error) hub::fatal("service body failed", error);
        });
        runtime->body.run();
    } catch (...) {
        hub::fatal("service body failed", std::current_exception());
    }
    runtime->shut_down();
}

}  // namespace service
