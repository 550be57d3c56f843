#include "service/hub/process/capture.h"

#include "service/hub/fatal.h"
#include "service/hub/process/capture_text.h"

#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>

namespace hub {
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

struct Refill {
    DWORD error;  // ERROR_SUCCESS, or why no bytes came
    DWORD bytes;
};

// One overlapped read of up to `size` bytes, completed in an alertable wait:
// the completion routine runs on this thread, inside SleepEx.
Refill refill(HANDLE pipe, char* buffer, DWORD size) {
    PendingRead read;
    if (!ReadFileEx(pipe, buffer, size, &read.overlapped, read_completed)) return {GetLastError(), 0};
    while (!read.done) SleepEx(INFINITE, TRUE);
    return {read.error, read.transferred};
}

bool end_of_stream(const Refill& r) {
    // The child end closed (the child and everything that inherited it
    // have gone): the system reports a broken pipe, or a read of nothing.
    return r.error == ERROR_BROKEN_PIPE || (r.error == ERROR_SUCCESS && r.bytes == 0);
}

void push_line(LogRing& ring, const std::string& line) { push_log(ring, utf8_lossy(strip_line_end(line))); }

}  // namespace

void capture_output(win::OwnedHandle read_end, LogRing& ring) {
    auto buffer = std::make_unique<char[]>(CaptureBufferSize);
    std::size_t begin = 0;
    std::size_t end = 0;  // unconsumed bytes: [begin, end)
    std::string line;     // unbounded: a line of any length stays whole
    for (;;) {
        if (begin == end) {
            const Refill r = refill(read_end.get(), buffer.get(), static_cast<DWORD>(CaptureBufferSize));
            if (end_of_stream(r)) {
                // A last line without a line feed still counts.
                if (!line.empty()) push_line(ring, line);
                return;
            }
            if (r.error != ERROR_SUCCESS) return;  // the incomplete line is dropped
            begin = 0;
            end = r.bytes;
        }
        const char* start = buffer.get() + begin;
        const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end - begin));
        const std::size_t taken = feed ? static_cast<std::size_t>(feed - start) + 1 : end - begin;
        line.append(start, taken);
        begin += taken;
        if (feed) {
            push_line(ring, line);
            line.clear();
        }
    }
}

void start_capture(win::OwnedHandle read_end) {
    try {
        // Detached at once: nobody waits for it, and the thread's handle is
        // closed when it ends.
        std::thread([pipe = std::move(read_end)]() mutable noexcept {
            try {
                capture_output(std::move(pipe), log_ring());
            } catch (...) {
                // Only allocation throws here: a line, or the ring, outgrew
                // the memory left.
                fatal("the capture of a child's output ran out of memory");
            }
        }).detach();
    } catch (...) {
        fatal("cannot start the capture thread", std::current_exception());
    }
}

}  // namespace hub
