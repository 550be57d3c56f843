#include "service/hub/process/log_ring.h"

namespace service::hub::process {

void push_log(LogRing& ring, std::string text) {
    text.push_back('\n');
    std::lock_guard lock(ring.mutex);
    if (ring.entries.size() < LogRingCapacity) {
        ring.entries.push_back(std::move(text));
        return;
    }
    ring.entries[ring.oldest] = std::move(text);
    ring.oldest = (ring.oldest + 1) % LogRingCapacity;
}

std::string read_logs(LogRing& ring) {
    std::vector<std::string> copies;
    {
        std::lock_guard lock(ring.mutex);
        copies.reserve(ring.entries.size());
        for (std::size_t i = 0; i < ring.entries.size(); ++i) {
            copies.push_back(ring.entries[(ring.oldest + i) % ring.entries.size()]);
        }
    }
    std::string joined;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (i != 0) joined.push_back('\n');
        joined += copies[i];
    }
    return joined;
}

LogRing& log_ring() {
    // A function-local static: its one-time construction is thread-safe, and
    // threads that arrive meanwhile wait until it is complete.
    static LogRing ring;
    return ring;
}

void push_log(std::string text) { push_log(log_ring(), std::move(text)); }

std::string read_logs() { return read_logs(log_ring()); }

}  // namespace service::hub::process
