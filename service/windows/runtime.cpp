#include "service/windows/runtime.h"

#include "service/hub/fatal.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace service {
namespace {

unsigned worker_count() {
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

struct Runtime {
    asio::io_context body{1};
    asio::io_context workers;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_workers;
    std::vector<std::thread> threads;
    std::optional<asio::thread_pool> blocking;

    void start_workers() {
        keep_workers.emplace(workers.get_executor());
        const unsigned count = worker_count();
        for (unsigned i = 0; i < count; ++i) {
            try {
                threads.emplace_back([this] { run_worker(); });
            } catch (const std::exception& e) {
                hub::fatal(std::string("cannot start a runtime worker thread: ") + e.what());
            }
        }
        try {
            blocking.emplace(BlockingThreads);
        } catch (const std::exception& e) {
            hub::fatal(std::string("cannot start the blocking work threads: ") + e.what());
        }
    }

    void run_worker() noexcept {
        try {
            workers.run();
        } catch (...) {
            hub::fatal("runtime worker failed: " + describe(std::current_exception()));
        }
    }

    void shut_down() noexcept {
        keep_workers.reset();
        workers.stop();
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
        auto task = body(runtime->workers.get_executor(), runtime->blocking->get_executor());
        asio::co_spawn(runtime->body, std::move(task), [](std::exception_ptr error) {
            if (error) hub::fatal("service body failed: " + describe(error));
        });
        runtime->body.run();
    } catch (...) {
        hub::fatal("service body failed: " + describe(std::current_exception()));
    }
    runtime->shut_down();
}

}  // namespace service
