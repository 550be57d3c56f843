#include "http/h2_stream_ids.h"

#include <algorithm>
#include <iterator>

namespace http {

bool ClientStreamIds::use(std::int32_t id) {
    // No identifier follows the largest, 2^31-1 (RFC 9113 section 5.1.1):
    // once it is used, every HEADERS names a stream opened before it. So the
    // next identifier is only reckoned below a new one, which is never past
    // the largest, and cannot overflow.
    if (highest != 0 && id <= highest) return !was_skipped(id);
    const std::int32_t next = highest == 0 ? 1 : highest + 2;
    if (id > next) {
        skipped.emplace_back(next, id - 2);
        if (skipped.size() > MaxSkips) skipped.pop_front();
    }
    highest = id;
    return true;
}

bool ClientStreamIds::was_skipped(std::int32_t id) const {
    auto after = std::upper_bound(skipped.begin(), skipped.end(), id,
                                  [](std::int32_t value, const auto& range) { return value < range.first; });
    return after != skipped.begin() && id <= std::prev(after)->second;
}

}  // namespace http
