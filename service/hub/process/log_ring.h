#pragma once
// The ring of the most recent lines of the children's standard error, and of
// launch failure texts. One process-wide instance, created on first use;
// nothing ever clears it, entries leave only by eviction.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace service::hub::process {

inline constexpr std::size_t LogRingCapacity = 100;

struct LogRing {
    LogRing() { entries.reserve(LogRingCapacity); }

    std::mutex mutex;
    // Stored in a fixed circle: once full, `oldest` is the index of the
    // front entry and a new entry overwrites it, so the storage reserved
    // above is never reallocated.
    std::vector<std::string> entries;
    std::size_t oldest = 0;
};

// Appends `text` followed by one line feed, evicting the oldest entry when
// the ring already holds LogRingCapacity entries.
void push_log(LogRing& ring, std::string text);
// Every entry, oldest first, joined with one line feed between neighbours.
std::string read_logs(LogRing& ring);

// The process-wide ring.
LogRing& log_ring();
void push_log(std::string text);
std::string read_logs();

}  // namespace service::hub::process
