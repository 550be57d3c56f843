#pragma once
// What capture makes of the bytes of the child's standard error, free of
// <windows.h>: lines, as valid UTF-8, cut into entries of bounded size.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace service::hub::process {

// The most bytes one log entry holds, its line feed aside. A longer line
// becomes several entries, cut between characters, so that no child's
// output can make one entry (or one logs reply) grow without end.
inline constexpr std::size_t LogEntryLimit = 65536;

// `bytes` as valid UTF-8: each maximal ill-formed subsequence (the longest
// start of a well-formed sequence, or a single byte that starts none) becomes
// U+FFFD, so that a line in some other encoding still reaches the log ring
// and the bytes after it are read on.
std::string utf8_lossy(std::string_view bytes);

// A line as the ring keeps it: one final line feed removed and then one
// carriage return before it; any other carriage return stays.
std::string_view strip_line_end(std::string_view line);

// The line being assembled from the stream.
struct LineAssembly {
    std::string text;       // what has come of it, as utf8_lossy makes it
    std::string undecided;  // final bytes that later bytes may complete (at most 3)
};

// Takes the next bytes of the stream. Appends to `entries` each line they
// end and the first pieces of a line that has outgrown LogEntryLimit; the
// rest stays in `line`. The entries are those of the whole stream cut into
// lines and pieces, however the stream is divided into calls, and the line
// kept back never holds more than LogEntryLimit bytes plus three times the
// bytes of one call.
void assemble(LineAssembly& line, std::string_view bytes, std::vector<std::string>& entries);

// At the end of the stream: appends the line without a line feed kept in
// `line`, if any, and empties it.
void finish(LineAssembly& line, std::vector<std::string>& entries);

}  // namespace service::hub::process
