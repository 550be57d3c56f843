#pragma once
// The cancel of a call that waits, for the work of a start that has given
// up: an open or a read that another process keeps waiting.

#include "service/hub/process/start_watch.h"
#include "win/handle.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace service::hub::process {

// Cancels the synchronous I/O of the thread that made it, again and again
// until it is destroyed, once `watch` gives up. An open can wait for as long
// as another process likes: one that holds an oplock on the file (a batch or
// handle oplock, which any user can take on a file of their own) makes
// CreateFileW wait until it acknowledges the break; a read of a volume that
// stalls waits likewise. No check between two calls reaches a call that
// waits, but CancelSynchronousIo does: the call fails with
// ERROR_OPERATION_ABORTED. The watch is read on a thread of its own, since
// the watched thread is the one that waits. A watch that never gives up
// costs no thread.
class CancelWhenGivenUp {
public:
    explicit CancelWhenGivenUp(const StartWatch& watch);
    CancelWhenGivenUp(const CancelWhenGivenUp&) = delete;
    CancelWhenGivenUp& operator=(const CancelWhenGivenUp&) = delete;
    ~CancelWhenGivenUp();

    // How often the watch is read: a client's going, or the deadline, is
    // acted on within this.
    static constexpr std::chrono::milliseconds Period{100};

private:
    void watch_thread() noexcept;

    const StartWatch& watch_;
    win::OwnedHandle thread_;
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread watcher_;
};

}  // namespace service::hub::process
