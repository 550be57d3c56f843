#pragma once
// The stream identifiers an HTTP/2 client has used: every odd one up to
// `highest` except the ranges it skipped. A new identifier implicitly closes
// the idle streams below it, so HEADERS on a skipped one is a connection
// error; nghttp2 only ignores such a header block, as it cannot tell a
// stream that was never opened from one it has closed and forgotten. Clients
// count up by two, so skips are rare; the few kept are the most recent.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace http {

struct ClientStreamIds {
    static constexpr std::size_t MaxSkips = 100;

    std::int32_t highest = 0;
    std::deque<std::pair<std::int32_t, std::int32_t>> skipped;  // first and last of each range, in order

    // Counts a HEADERS frame on `id` (odd); false when `id` names a stream
    // that was never opened.
    bool use(std::int32_t id);
    bool was_skipped(std::int32_t id) const;
};

}  // namespace http
