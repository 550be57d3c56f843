#pragma once
// What capture makes of the bytes of one line, free of <windows.h>.

#include <string>
#include <string_view>

namespace hub {

// `bytes` as valid UTF-8: each maximal ill-formed subsequence (the longest
// start of a well-formed sequence, or a single byte that starts none) becomes
// U+FFFD, so that a line in some other encoding still reaches the log ring
// and the bytes after it are read on.
std::string utf8_lossy(std::string_view bytes);

// A line as the ring keeps it: one final line feed removed and then one
// carriage return before it; any other carriage return stays.
std::string_view strip_line_end(std::string_view line);

}  // namespace hub
