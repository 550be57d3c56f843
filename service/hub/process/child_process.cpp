/*
 * Ends a watch's thread before freeing the state it uses, on destruction and assignment alike.
 */
#include "service/hub/process/child_process.h"

namespace service::hub::process {
namespace {

void end_watch(EndWatch& watch) noexcept {
    if (!watch.thread) return;
    SetEvent(watch.state->cancel.get());
    WaitForSingleObject(watch.thread.get(), INFINITE);
    watch.thread.reset();
    watch.state.reset();
}

}  // namespace

EndWatch& EndWatch::operator=(EndWatch&& other) noexcept {
    if (this != &other) {
        // Otherwise the next line would free the old state while its thread may still be using it.
        end_watch(*this);
        state = std::move(other.state);
        thread = std::move(other.thread);
    }
    return *this;
}

EndWatch::~EndWatch() { end_watch(*this); }

}  // namespace service::hub::process
