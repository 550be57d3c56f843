#pragma once
// The ring of the most recent lines of the children's standard error, and of
// launch failure texts. One process-wide instance, created on first use;
// nothing ever clears it, entries leave only by eviction.
//
// Each entry is immutable once pushed and shared: a reader takes references
// to the entries of its moment instead of copies, and an evicted entry lives
// on only while some reader still holds it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace service::hub::process {

inline constexpr std::size_t LogRingCapacity = 100;

// One entry's text, ending with its line feed.
using LogEntry = std::shared_ptr<const std::string>;

struct LogRing {
    LogRing() { entries.reserve(LogRingCapacity); }

    std::mutex mutex;
    // Stored in a fixed circle: once full, `oldest` is the index of the
    // front entry and a new entry overwrites it, so the storage reserved
    // above is never reallocated.
    std::vector<LogEntry> entries;
    std::size_t oldest = 0;
};

// Appends `text` followed by one line feed, evicting the oldest entry when
// the ring already holds LogRingCapacity entries.
void push_log(LogRing& ring, std::string text);
// The entries of this moment, oldest first: the ring may change afterwards,
// the entries held here do not.
std::vector<LogEntry> snapshot_logs(LogRing& ring);
// The entries of a snapshot joined with one line feed between neighbours:
// the text of `logs`.
std::string join_logs(const std::vector<LogEntry>& entries);
// Every entry, oldest first, joined as join_logs does.
std::string read_logs(LogRing& ring);

// The process-wide ring.
LogRing& log_ring();
void push_log(std::string text);
std::vector<LogEntry> snapshot_logs();
std::string read_logs();

}  // namespace service::hub::process
