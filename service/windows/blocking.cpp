#include "service/windows/blocking.h"

#include "service/hub/fatal.h"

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

void start_own_thread(std::unique_ptr<BlockingTask> task) noexcept {
    try {
        std::thread([raw = task.get()] { run_task(std::unique_ptr<BlockingTask>(raw)); }).detach();
        (void)task.release();
    } catch (...) {
        hub::fatal("cannot start a thread for blocking work", std::current_exception());
    }
}

// The tasks waiting for a thread of the queue, oldest first, and the
// threads serving them.
struct Queue {
    std::mutex mutex;
    std::unique_ptr<BlockingTask> head;
    BlockingTask* tail = nullptr;
    unsigned threads = 0;
};

Queue& queue() {
    static Queue waiting;
    return waiting;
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
    return task;
}

void serve_queue() noexcept {
    Queue& q = queue();
    while (std::unique_ptr<BlockingTask> task = take_or_leave(q)) run_task(std::move(task));
}

void start_queued(std::unique_ptr<BlockingTask> task) noexcept {
    Queue& q = queue();
    std::unique_lock lock(q.mutex);
    BlockingTask* raw = task.get();
    if (q.tail != nullptr) {
        q.tail->next = std::move(task);
    } else {
        q.head = std::move(task);
    }
    q.tail = raw;
    if (q.threads == QueueThreads) return;
    ++q.threads;
    try {
        std::thread(serve_queue).detach();
    } catch (...) {
        // The threads already serving take this task in their turn; with
        // none, nothing ever would.
        if (--q.threads == 0) {
            lock.unlock();
            hub::fatal("cannot start a thread for queued work", std::current_exception());
        }
    }
}

}  // namespace

void submit_blocking(BlockingStart start, std::unique_ptr<BlockingTask> task) noexcept {
    begin_task();
    if (start == BlockingStart::Queued) {
        start_queued(std::move(task));
    } else {
        start_own_thread(std::move(task));
    }
}

void wait_for_blocking_work() noexcept {
    InFlight& tasks = in_flight();
    std::unique_lock lock(tasks.mutex);
    tasks.none_left.wait(lock, [&] { return tasks.count == 0; });
}

unsigned queue_threads_running() noexcept {
    Queue& q = queue();
    const std::lock_guard lock(q.mutex);
    return q.threads;
}

asio::execution_context& BlockingExecutor::query(asio::execution::context_t) const {
    static asio::execution_context context;
    return context;
}

}  // namespace service::windows
