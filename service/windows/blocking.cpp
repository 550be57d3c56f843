#include "service/windows/blocking.h"

#include "service/hub/fatal.h"
#include "service/hub/process/program.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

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
void run_task(std::unique_ptr<BlockingTask> task) noexcept {
    try {
        task->run();
        task.reset();
    } catch (...) {
        hub::fatal("blocking work failed", std::current_exception());
    }
    end_task();
}

// The tasks waiting for a thread of one queue, oldest first, and the
// threads serving them.
struct Queue {
    explicit Queue(unsigned most) : most_threads(most) {}
    const unsigned most_threads;
    std::mutex mutex;
    std::unique_ptr<BlockingTask> head;
    BlockingTask* tail = nullptr;
    unsigned threads = 0;
    unsigned waiting = 0;
};

Queue& queue(BlockingQueue which) {
    static Queue starts(QueueThreads);
    static Queue stops(StopQueueThreads);
    return which == BlockingQueue::Starts ? starts : stops;
}

// The oldest task, or null once the queue is empty, in which case the
// calling thread is no longer counted as one of the queue's.
std::unique_ptr<BlockingTask> take_or_leave(Queue& q) noexcept {
    const std::lock_guard lock(q.mutex);
    if (!q.head) {
        --q.threads;
        return nullptr;
    }
    std::unique_ptr<BlockingTask> task = std::move(q.head);
    q.head = std::move(task->next);
    if (!q.head) q.tail = nullptr;
    --q.waiting;
    return task;
}

void serve(Queue& q) noexcept {
    while (std::unique_ptr<BlockingTask> task = take_or_leave(q)) run_task(std::move(task));
}

// A thread of a queue counts as work in flight itself until it leaves, so
// that nothing waiting for the work to end can go on (and the process end,
// destroying the queue) while the thread still looks at it.
void serve_starts() noexcept {
    serve(queue(BlockingQueue::Starts));
    end_task();
}

// For as long as this thread serves stops, stops go before every start at
// the child slot, also in the moment between two of them.
void serve_stops() noexcept {
    try {
        const hub::process::StopsQueued first;
        serve(queue(BlockingQueue::Stops));
    } catch (...) {
        hub::fatal("cannot put stops first", std::current_exception());
    }
    end_task();
}

void start_queued(BlockingQueue which, std::unique_ptr<BlockingTask> task) noexcept {
    Queue& q = queue(which);
    std::unique_lock lock(q.mutex);
    BlockingTask* raw = task.get();
    if (q.tail != nullptr) {
        q.tail->next = std::move(task);
    } else {
        q.head = std::move(task);
    }
    q.tail = raw;
    ++q.waiting;
    if (q.threads == q.most_threads) return;
    ++q.threads;
    begin_task();
    try {
        std::thread(which == BlockingQueue::Starts ? serve_starts : serve_stops).detach();
    } catch (...) {
        end_task();
        // The threads already serving take this task in their turn; with
        // none, nothing ever would.
        if (--q.threads == 0) {
            lock.unlock();
            hub::fatal("cannot start a thread for queued work", std::current_exception());
        }
    }
}

}  // namespace

void submit_blocking(BlockingQueue which, std::unique_ptr<BlockingTask> task) noexcept {
    begin_task();
    start_queued(which, std::move(task));
}

void wait_for_blocking_work() noexcept {
    InFlight& tasks = in_flight();
    std::unique_lock lock(tasks.mutex);
    tasks.none_left.wait(lock, [&] { return tasks.count == 0; });
}

unsigned queue_threads_running(BlockingQueue which) noexcept {
    Queue& q = queue(which);
    const std::lock_guard lock(q.mutex);
    return q.threads;
}

unsigned queued_work(BlockingQueue which) noexcept {
    Queue& q = queue(which);
    const std::lock_guard lock(q.mutex);
    return q.waiting;
}

asio::execution_context& BlockingExecutor::query(asio::execution::context_t) const {
    static asio::execution_context context;
    return context;
}

}  // namespace service::windows
