#include "service/hub/process/capture.h"

#include "service/hub/fatal.h"
#include "service/hub/process/capture_text.h"
#include "win/result.h"

#include <process.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace service::hub::process {
namespace {

// OVERLAPPED first, so that the completion routine finds the rest from the
// pointer it is given.
struct PendingRead {
    OVERLAPPED overlapped{};
    bool done = false;
    DWORD error = 0;
    DWORD transferred = 0;
};

void CALLBACK read_completed(DWORD error, DWORD transferred, LPOVERLAPPED overlapped) noexcept {
    auto* read = reinterpret_cast<PendingRead*>(overlapped);
    read->error = error;
    read->transferred = transferred;
    read->done = true;
}

// Queued by stop_capture; runs on the capture thread, in its alertable wait.
void CALLBACK request_stop(ULONG_PTR state) noexcept { reinterpret_cast<CaptureState*>(state)->stop_requested = true; }

// One overlapped read of up to `size` bytes, completed in an alertable wait:
// the completion routine runs on this thread, inside SleepEx, and so does a
// stop request. A read still pending at a stop is cancelled; one that had
// already completed reports its bytes all the same. The bytes read, or why
// none came.
win::Result<DWORD> read_some(CaptureState& state, char* buffer, DWORD size) {
    PendingRead read;
    if (!ReadFileEx(state.read_end.get(), buffer, size, &read.overlapped, read_completed)) {
        return win::failed_call("ReadFileEx");
    }
    bool cancelled = false;
    while (!read.done) {
        SleepEx(INFINITE, TRUE);
        if (state.stop_requested && !cancelled && !read.done) {
            CancelIoEx(state.read_end.get(), &read.overlapped);
            cancelled = true;
        }
    }
    if (read.error != ERROR_SUCCESS) return win::Failure{"ReadFileEx", read.error};
    return read.transferred;
}

bool end_of_stream(const win::Result<DWORD>& read) {
    // The child end closed (the child and everything that inherited it
    // have gone): the system reports a broken pipe, or a read of nothing.
    return read.ok() ? read.value() == 0 : read.error().code == ERROR_BROKEN_PIPE;
}

bool cancelled_by_stop(const win::Result<DWORD>& read, const CaptureState& state) {
    return !read.ok() && read.error().code == ERROR_OPERATION_ABORTED && state.stop_requested;
}

struct Reader {
    CaptureState& state;
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(CaptureBufferSize);
    LineAssembly line{};
    std::vector<std::string> entries{};

    void pass_on() {
        for (std::string& entry : entries) push_log(*state.ring, std::move(entry));
        entries.clear();
    }
    void take(DWORD bytes) {
        assemble(line, std::string_view(buffer.get(), bytes), entries);
        pass_on();
    }
    // A last line without a line feed still counts.
    void finish_line() {
        finish(line, entries);
        pass_on();
    }
};

// What the pipe holds when the stop came, and no more: the bytes that the
// program wrote before it was ended are all there, while a process that
// left the job may write on for as long as it likes. Reads of no more than
// the pipe holds complete at once.
void drain(Reader& reader) {
    HANDLE pipe = reader.state.read_end.get();
    DWORD held = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &held, nullptr)) {
        // Every writer has gone: reads cannot block, so read to the end.
        if (GetLastError() != ERROR_BROKEN_PIPE) return;
        held = MAXDWORD;
    }
    while (held > 0) {
        const DWORD size = std::min(held, static_cast<DWORD>(CaptureBufferSize));
        const auto read = read_some(reader.state, reader.buffer.get(), size);
        if (!read.ok() || read.value() == 0) return;
        reader.take(read.value());
        held -= read.value();
    }
}

void run_capture(CaptureState& state) {
    Reader reader{state};
    while (!state.stop_requested) {
        const auto read = read_some(state, reader.buffer.get(), static_cast<DWORD>(CaptureBufferSize));
        if (read.ok() && read.value() > 0) {
            reader.take(read.value());
        } else if (end_of_stream(read)) {
            reader.finish_line();
            return;
        } else if (!cancelled_by_stop(read, state)) {
            return;  // a read error: the incomplete line is dropped
        }
    }
    drain(reader);
    reader.finish_line();
}

unsigned __stdcall capture_thread(void* argument) noexcept {
    auto& state = *static_cast<CaptureState*>(argument);
    try {
        run_capture(state);
    } catch (...) {
        // Only allocation throws here. What a child writes is held to a
        // bounded size, so the system itself ran out of memory: this
        // capture ends, which costs the program its log, not the service.
    }
    // The service's end; a recorded program holds one of its own
    // (adoption.h), so the pipe stays open for the next instance.
    state.read_end.reset();
    return 0;
}

}  // namespace

Capture& Capture::operator=(Capture&& other) noexcept {
    if (this != &other) {
        stop_capture(*this);
        state = std::move(other.state);
        thread = std::move(other.thread);
    }
    return *this;
}

Capture::~Capture() { stop_capture(*this); }

Capture prepare_capture(LogRing& ring) {
    Capture capture;
    capture.state = std::make_unique<CaptureState>(CaptureState{win::OwnedHandle(), &ring});
    return capture;
}

void begin_capture(Capture& capture, win::OwnedHandle read_end) noexcept {
    capture.state->read_end = std::move(read_end);
    // _beginthreadex rather than CreateThread: the thread uses the C
    // runtime. Its handle is kept: stop_capture queues its APC to it and
    // waits for it.
    const std::uintptr_t thread = _beginthreadex(nullptr, 0, capture_thread, capture.state.get(), 0, nullptr);
    if (thread == 0) fatal("cannot start the capture thread");
    capture.thread.reset(reinterpret_cast<HANDLE>(thread));
}

Capture start_capture(win::OwnedHandle read_end, LogRing& ring) {
    Capture capture;
    try {
        capture = prepare_capture(ring);
    } catch (...) {
        fatal("cannot start the capture thread", std::current_exception());
    }
    begin_capture(capture, std::move(read_end));
    return capture;
}

void stop_capture(Capture& capture) noexcept {
    if (capture.thread) {
        // A thread that has ended runs the APC never and needs it not; one
        // that has not yet waited runs it at its first alertable wait.
        QueueUserAPC(request_stop, capture.thread.get(), reinterpret_cast<ULONG_PTR>(capture.state.get()));
        WaitForSingleObject(capture.thread.get(), INFINITE);
        capture.thread.reset();
    }
    capture.state.reset();
}

}  // namespace service::hub::process
