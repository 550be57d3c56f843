#pragma once
// Threads for work that blocks its thread (hashing a file, launching a
// child, waiting for one to end), outside the runtime, so that no worker of
// the runtime ever waits on it. None of them exists while there is no such
// work: an idle service has no thread to spare and nothing that wakes.
//
// Either executor runs each function it is given on such a thread; awaited
// through co_spawn, the caller resumes on its own executor afterwards.
// Nothing in it needs Windows: the benchmark serves on it on other platforms
// too, where there is no child slot for stops to go first at.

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

// Threads that serve the start queue. Two, whatever its length: one start
// can hash its file while another launches, and more would gain nothing,
// since the launches go one at a time through the child slot's lock. A pile
// of starts costs the entries it queues, never a thread each.
inline constexpr unsigned QueueThreads = 2;

// Threads that serve the stop queue: one, whatever its length. A stop waits
// for the one launch under way, and is quick once it has the child slot;
// the slot takes one stop at a time, so a second thread would only wait
// beside the first. While the queue holds a stop, every stop has the slot
// before any start (process::StopsQueued), also between two stops of the
// queue: the last of a pile waits for the launch under way and for the
// stops before it, never for a start. A pile of stops costs the entries it
// queues, never a thread each.
inline constexpr unsigned StopQueueThreads = 1;

// The two first-in, first-out queues, each served by its own threads, which
// start with the work and end once their queue is empty.
enum class BlockingQueue {
    Starts,  // served by QueueThreads threads
    Stops,   // served by StopQueueThreads threads
};

// Queues `task` in `queue`. A thread that cannot be had is fatal when no
// other serves the queue, as the work would otherwise never run and its
// caller never resume.
void submit_blocking(BlockingQueue queue, std::unique_ptr<BlockingTask> task) noexcept;

// Waits until every task handed over has run and been destroyed, so that
// none completes into a runtime that is gone.
void wait_for_blocking_work() noexcept;

// The threads serving `queue`, and the tasks waiting in it for one, at this
// moment (for the tests).
unsigned queue_threads_running(BlockingQueue queue) noexcept;
unsigned queued_work(BlockingQueue queue) noexcept;

class BlockingExecutor {
public:
    explicit BlockingExecutor(BlockingQueue queue) noexcept : queue_(queue) {}

    // The context that the executor model asks for; its threads belong to
    // no context, so this one serves every executor of this kind.
    asio::execution_context& query(asio::execution::context_t) const;
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    BlockingExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class Function>
    void execute(Function&& function) const {
        submit_blocking(queue_, std::make_unique<Task<std::decay_t<Function>>>(std::forward<Function>(function)));
    }

    friend bool operator==(const BlockingExecutor& a, const BlockingExecutor& b) noexcept {
        return a.queue_ == b.queue_;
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

    BlockingQueue queue_;
};

// Where `start` runs: in the start queue, in the order the starts came.
inline asio::any_io_executor start_queue_executor() { return BlockingExecutor(BlockingQueue::Starts); }
// Where `stop` runs: in the stop queue, in the order the stops came, never
// behind a start.
inline asio::any_io_executor stop_queue_executor() { return BlockingExecutor(BlockingQueue::Stops); }

}  // namespace service::windows
