/*
 * Runs a demo child with a small script and compares the lines its standard error left in a log
 * ring. Each run goes through run_child, which launches the child, drains its pipe on a second
 * thread into a ring of that run alone, and returns the entries once both have ended. A script is
 * a list of steps parted by semicolons, such as raw bytes in hex, numbered lines or a repeated
 * character. The tests cover line ends, long lines, bytes that are not UTF-8, the ring's size and
 * the memory used.
 */
#include "service/hub/process/capture.h"

#include "service/hub/process/test/child_run.h"

#include <gtest/gtest.h>

#include <psapi.h>

namespace service::hub::process {
namespace {

using namespace test;

using Lines = std::vector<std::string>;

struct Capture : ::testing::Test {
    std::string demo = narrow(demo_child_path());
    Lines lines_of(const std::string& script) {
        // A failed launch also yields no lines, so it is checked here; otherwise a test that
        // expects none, as with "exit:0", would pass without a child.
        ChildRun run = run_child(demo, script);
        EXPECT_EQ(run.failure, "");
        return run.lines;
    }
};

TEST_F(Capture, CutsLinesAtLineFeedsAndDropsOneCarriageReturn) {
    EXPECT_EQ(lines_of("hex:6f6e650d0a74776f0a"), (Lines{"one", "two"}));  // one CR LF two LF
    EXPECT_EQ(lines_of("hex:0a0d0a;lines:1"), (Lines{"", "", "line 1"}));  // empty lines
    EXPECT_EQ(lines_of("hex:610d620a630d0d0a"), (Lines{"a\rb", "c\r"}));   // other CRs stay
}

TEST_F(Capture, KeepsTheLastLineWithoutLineFeed) {
    EXPECT_EQ(lines_of("lines:2;text:tail"), (Lines{"line 1", "line 2", "tail"}));
    EXPECT_EQ(lines_of("text:end\r"), (Lines{"end\r"}));
    EXPECT_EQ(lines_of("exit:0"), Lines{});
}

TEST_F(Capture, KeepsLongLinesWhole) {
    // The z line puts its CR at byte 8192 and its LF at byte 8193, so the pair straddles a
    // multiple of 8192 counted from the line's start.
    Lines lines = lines_of("repeat:20000:x;hex:0a;repeat:8192:y;hex:0a;repeat:8191:z;hex:0d0a;lines:1");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], std::string(20000, 'x'));
    EXPECT_EQ(lines[1], std::string(8192, 'y'));
    EXPECT_EQ(lines[2], std::string(8191, 'z'));
    EXPECT_EQ(lines[3], "line 1");
}

TEST_F(Capture, RingKeepsTheNewestHundredLines) {
    Lines lines = lines_of("lines:101");
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 101");

    lines = lines_of("lines:20000");  // many reads, lines across buffer boundaries
    ASSERT_EQ(lines.size(), 100u);
    // The newest 100 of 20,000 lines are 19901 to 20000, oldest first.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "line " + std::to_string(19901 + i));
}

TEST_F(Capture, LineThatIsNotUtf8IsDecodedLossilyAndCaptureGoesOn) {
    // "caf" + e-acute in code page 1252, then more output that must still arrive.
    ChildRun run = run_child(demo, "lines:1;hex:636166e90a;hex:e4b8ad0a;lines:2;exit:3");
    ASSERT_EQ(run.failure, "");
    // The lone E9 becomes one U+FFFD and the line feed after it still ends the line; the next
    // line, valid UTF-8, arrives unchanged.
    EXPECT_EQ(run.lines, (Lines{"line 1", "caf\xEF\xBF\xBD", "\xE4\xB8\xAD", "line 1", "line 2"}));
    EXPECT_EQ(run.exit_code, 3u);
}

TEST_F(Capture, StandardOutputIsNotCaptured) {
    EXPECT_EQ(lines_of("stdout:hidden;lines:1;stdout:hidden too"), Lines{"line 1"});
}

TEST_F(Capture, LongLineBecomesEntriesOfAtMost64KiB) {
    Lines lines = lines_of("repeat:200000:x;hex:0a;lines:1");
    ASSERT_EQ(lines.size(), 5u);
    std::string joined;
    for (std::size_t i = 0; i < 4; ++i) {
        // 200,000 bytes are three entries of 65,536 (196,608) and a rest of 3,392.
        EXPECT_EQ(lines[i].size(), i < 3 ? 65536u : 3392u) << "entry " << i;
        joined += lines[i];
    }
    EXPECT_EQ(joined, std::string(200000, 'x'));
    EXPECT_EQ(lines[4], "line 1");

    // A character across the limit stays whole, in the next entry.
    EXPECT_EQ(lines_of("repeat:65535:a;hex:e4b8ad;text:b"), (Lines{std::string(65535, 'a'),
                                                                   "\xE4\xB8\xAD"
                                                                   "b"}));
}

// The peak never falls while the process lives, so the difference of two calls is how far a step
// raised it. 0 means the query failed.
std::size_t peak_memory() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return 0;
    return counters.PeakWorkingSetSize;
}

TEST_F(Capture, OutputWithoutLineFeedsKeepsMemoryBounded) {
    const std::size_t before = peak_memory();
    ASSERT_NE(before, 0u) << "the system reports no peak working set";
    // 64 MiB make 1,024 entries of 64 KiB, of which the ring keeps the last 100.
    Lines lines = lines_of("repeat:67108864:x");  // 64 MiB, no line feed
    ASSERT_EQ(lines.size(), 100u);
    for (const auto& line : lines) EXPECT_EQ(line, std::string(65536, 'x'));
    lines.clear();
    // The ring's 100 entries of 64 KiB, the copies taken of them here and
    // a line of at most 64 KiB being read: some 13 MiB, never the 64 MiB.
    const std::size_t grown = peak_memory() - before;
    EXPECT_LT(grown, std::size_t{32} << 20) << grown << " bytes more at the peak";
}

}  // namespace
}  // namespace service::hub::process
