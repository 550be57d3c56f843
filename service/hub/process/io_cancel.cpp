#include "service/hub/process/io_cancel.h"

namespace service::hub::process {

CancelWhenGivenUp::CancelWhenGivenUp(const StartWatch& watch) : watch_(watch) {
    if (!watch.can_give_up()) return;
    HANDLE self = nullptr;
    // CancelSynchronousIo needs THREAD_TERMINATE, and GetCurrentThread's
    // pseudo handle would name whichever thread uses it: a real handle of
    // this thread is made.
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, THREAD_TERMINATE, FALSE,
                         0))
        return;
    thread_.reset(self);
    try {
        watcher_ = std::thread([this] { watch_thread(); });
    } catch (...) {
        // Unwatched, a hash still gives up at its next read.
    }
}

CancelWhenGivenUp::~CancelWhenGivenUp() {
    {
        const std::lock_guard lock(mutex_);
        done_ = true;
    }
    done_changed_.notify_one();
    if (watcher_.joinable()) watcher_.join();
}

void CancelWhenGivenUp::watch_thread() noexcept {
    std::unique_lock lock(mutex_);
    while (!done_changed_.wait_for(lock, Period, [this] { return done_; })) {
        // Again at each period: a cancel that comes between two calls finds
        // nothing waiting, and the next call may wait in its turn.
        if (watch_.given_up()) CancelSynchronousIo(thread_.get());
    }
}

}  // namespace service::hub::process
