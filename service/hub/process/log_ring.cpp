#include "service/hub/process/log_ring.h"

#include <utility>

namespace service::hub::process {

void push_log(LogRing& ring, std::string text) {
    text.push_back('\n');
    // Made outside the lock; the evicted entry is released outside it too,
    // where freeing a large text holds up no other writer or reader.
    LogEntry entry = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lock(ring.mutex);
    if (ring.entries.size() < LogRingCapacity) {
        ring.entries.push_back(std::move(entry));
        return;
    }
    ring.entries[ring.oldest].swap(entry);
    ring.oldest = (ring.oldest + 1) % LogRingCapacity;
}

std::vector<LogEntry> snapshot_logs(LogRing& ring) {
    std::vector<LogEntry> snapshot;
    snapshot.reserve(LogRingCapacity);  // allocated before the lock is taken
    std::lock_guard lock(ring.mutex);
    for (std::size_t i = 0; i < ring.entries.size(); ++i) {
        snapshot.push_back(ring.entries[(ring.oldest + i) % ring.entries.size()]);
    }
    return snapshot;
}

std::string join_logs(const std::vector<LogEntry>& entries) {
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) joined.push_back('\n');
        joined += *entries[i];
    }
    return joined;
}

std::string read_logs(LogRing& ring) { return join_logs(snapshot_logs(ring)); }

LogRing& log_ring() {
    // A function-local static: its one-time construction is thread-safe, and
    // threads that arrive meanwhile wait until it is complete.
    static LogRing ring;
    return ring;
}

void push_log(std::string text) { push_log(log_ring(), std::move(text)); }

std::vector<LogEntry> snapshot_logs() { return snapshot_logs(log_ring()); }

std::string read_logs() { return read_logs(log_ring()); }

}  // namespace service::hub::process
