#pragma once
// Threads for work that blocks its thread (hashing a file, launching a
// child, waiting for one to end), outside the runtime, so that no worker of
// the runtime ever waits on it. None of them exists while there is no such
// work: an idle service has no thread to spare and nothing that wakes.
//
// Either executor runs each function it is given on such a thread; awaited
// through co_spawn, the caller resumes on its own executor afterwards.
// Nothing in it needs Windows: the benchmark serves on it on other platforms
// too.

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace service::windows {

// The one piece of work an executor was handed, type-erased. `next` links
// it into the queue while it waits, so that queueing allocates nothing.
struct BlockingTask {
    BlockingTask() = default;
    BlockingTask(const BlockingTask&) = delete;
    BlockingTask& operator=(const BlockingTask&) = delete;
    virtual ~BlockingTask() = default;
    virtual void run() = 0;

    std::unique_ptr<BlockingTask> next;
};

// Threads that serve the queue. Two, whatever its length: one start can
// hash its file while another launches, and more would gain nothing, since
// the launches go one at a time through the child slot's lock. A pile of
// starts costs the entries it queues, never a thread each.
inline constexpr unsigned QueueThreads = 2;

enum class BlockingStart {
    // In one first-in, first-out queue, served by at most QueueThreads
    // threads, which start with the work and end once the queue is empty.
    Queued,
    // At once, on a new thread of its own that ends with the work, whatever
    // else runs or waits.
    OwnThread,
};

// Hands `task` to a thread as `start` says. A thread that cannot be had is
// fatal when no other serves the work, as it would otherwise never run and
// its caller never resume.
void submit_blocking(BlockingStart start, std::unique_ptr<BlockingTask> task) noexcept;

// Waits until every task handed over has run and been destroyed, so that
// none completes into a runtime that is gone.
void wait_for_blocking_work() noexcept;

// The threads serving the queue at this moment (for the tests).
unsigned queue_threads_running() noexcept;

class BlockingExecutor {
public:
    explicit BlockingExecutor(BlockingStart start) noexcept : start_(start) {}

    // The context that the executor model asks for; its threads belong to
    // no context, so this one serves every executor of this kind.
    asio::execution_context& query(asio::execution::context_t) const;
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    BlockingExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class Function>
    void execute(Function&& function) const {
        submit_blocking(start_, std::make_unique<Task<std::decay_t<Function>>>(std::forward<Function>(function)));
    }

    friend bool operator==(const BlockingExecutor& a, const BlockingExecutor& b) noexcept {
        return a.start_ == b.start_;
    }
    friend bool operator!=(const BlockingExecutor& a, const BlockingExecutor& b) noexcept { return !(a == b); }

private:
    template <class Function>
    struct Task final : BlockingTask {
        explicit Task(Function&& f) : function(std::move(f)) {}
        explicit Task(const Function& f) : function(f) {}
        void run() override { function(); }
        Function function;
    };

    BlockingStart start_;
};

// Where `start` runs: in the queue, in the order the starts came.
inline asio::any_io_executor start_queue_executor() { return BlockingExecutor(BlockingStart::Queued); }
// Where `stop` runs: at once on a thread of its own, so that it never waits
// for a thread behind starts.
inline asio::any_io_executor own_thread_executor() { return BlockingExecutor(BlockingStart::OwnThread); }

}  // namespace service::windows
