#pragma once
// The entries of a log ring, read back through read_logs as the `logs` route
// reads them, so that tests see what a client sees and nothing of how the
// ring stores its entries.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace service::hub::process::test {

// The entries of `logs` (a text read_logs gave), oldest first, without their
// line feeds. read_logs ends every entry with a line feed and puts one more
// between neighbours; an entry that holds no line feed of its own (every
// captured line, every text these tests push) therefore splits back out of
// the text exactly.
inline std::vector<std::string> entries_of(std::string_view logs) {
    std::vector<std::string> entries;
    if (logs.empty()) return entries;
    EXPECT_TRUE(logs.ends_with('\n')) << "the logs end in the middle of an entry: " << logs;
    logs.remove_suffix(1);
    for (std::size_t begin = 0;;) {
        const std::size_t end = logs.find("\n\n", begin);
        entries.emplace_back(logs.substr(begin, end == std::string_view::npos ? end : end - begin));
        if (end == std::string_view::npos) return entries;
        begin = end + 2;
    }
}

}  // namespace service::hub::process::test
