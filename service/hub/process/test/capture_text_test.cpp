/*
 * Checks the text side of the capture on plain strings, with no child process or pipe. utf8_lossy
 * turns bytes into valid UTF-8, strip_line_end removes a line's end, and assemble cuts a stream
 * that arrives in pieces into log entries of limited size. A LineAssembly carries the unfinished
 * line and any undecided bytes from one assemble call to the next, and finish must follow the last
 * piece to give out what is left. The assembly tests feed one stream in several piece sizes and
 * expect the same entries each time.
 */
#include "service/hub/process/capture_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service::hub::process {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Lossy, KeepsValidTextUnchanged) {
    // The cases include the edges of the valid ranges: F4 8F BF BF is U+10FFFF, the last code
    // point, and ED 9F BF is U+D7FF, the last before the surrogates. The string with a NUL needs
    // its length given, or it would end at "a".
    for (const std::string& text :
         std::initializer_list<std::string>{"", "plain", "caf\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
                                            "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF", std::string("a\0b", 3)}) {
        EXPECT_EQ(utf8_lossy(text), text);
    }
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequence) {
    struct Case {
        std::string in, out;
    };
    // Bytes that begin a valid sequence but are cut short share one replacement, so E4 B8 gives
    // one. A byte that can't continue the sequence before it is judged afresh: in F0 9F 98 F0 9F
    // 98 80 the second F0 starts a whole character, which must survive.
    const Case cases[] = {
        {"caf\xE9", "caf" + R},  // code page 1252 e-acute
        {"\xE9t\xE9", R + "t" + R},
        {"\x80", R},                          // lone continuation
        {"\x80\x80", R + R},                  // each one apart
        {"\xC0\xAF", R + R},                  // overlong lead starts nothing
        {"\xE0\x80\x80", R + R + R},          // E0 needs A0..BF next
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xF5", R},
        {"\xE4\xB8", R},  // truncated sequence: one replacement
        {"\xE4\xB8x", R + "x"},
        {"\xF0\x9F\x98", R},
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(StripLineEnd, RemovesOneLineFeedAndOneCarriageReturnBeforeIt) {
    EXPECT_EQ(strip_line_end("one\r\n"), "one");
    EXPECT_EQ(strip_line_end("one\n"), "one");
    EXPECT_EQ(strip_line_end("\n"), "");
    EXPECT_EQ(strip_line_end("\r\n"), "");
    EXPECT_EQ(strip_line_end("a\r\r\n"), "a\r");
    EXPECT_EQ(strip_line_end("a\rb\n"), "a\rb");
    EXPECT_EQ(strip_line_end("tail\r"), "tail\r");  // cut off by the end of the stream
    EXPECT_EQ(strip_line_end("tail"), "tail");
}

using Entries = std::vector<std::string>;

// The entries of `stream` given to `assemble` in pieces of `step` bytes, then
// finished; fails when the line held back outgrows its bound.
Entries assembled(const std::string& stream, std::size_t step) {
    // Lives across all the pieces, since a line or a character may begin in one and end in
    // another.
    LineAssembly line;
    Entries entries;
    for (std::size_t i = 0; i < stream.size(); i += step) {
        const std::string_view part = std::string_view(stream).substr(i, step);
        assemble(line, part, entries);
        // A byte of input grows to at most three, the length of U+FFFD, so a piece can add at most
        // three times its size to the line held back.
        EXPECT_LE(line.text.size(), LogEntryLimit + 3 * part.size());
        // The longest UTF-8 sequence has four bytes, so at most three can be waiting for the rest.
        EXPECT_LE(line.undecided.size(), 3u);
    }
    finish(line, entries);
    return entries;
}

std::vector<std::size_t> sizes_of(const Entries& entries) {
    std::vector<std::size_t> sizes;
    for (const auto& e : entries) sizes.push_back(e.size());
    return sizes;
}

TEST(LineAssembly, CutsLinesAndLongLinesIntoEntriesAlikeHoweverTheStreamIsRead) {
    const std::string a65535(65535, 'a'), a65536(65536, 'a');
    const std::string han = "\xE4\xB8\xAD", smile = "\xF0\x9F\x98\x80";
    struct Case {
        const char* why;
        std::string stream;
        Entries entries;
    };
    // A CR just past the limit can't be placed until the next byte is known: after 65,536 bytes,
    // CR LF adds no entry, but CR and "b" start a new one. A character is never split either:
    // after 65,534 bytes a four-byte one would end at 65,538, so the entry closes short at 65,534.
    const Case cases[] = {
        {"lines, CR LF and LF", "one\r\ntwo\n\n\r\nend", {"one", "two", "", "", "end"}},
        {"exactly the limit, its CR LF stripped", a65536 + "\r\n", {a65536}},
        {"exactly the limit at the end of the stream", a65536, {a65536}},
        {"one byte over", a65536 + "a\n", {a65536, "a"}},
        {"a CR that no LF follows stays", a65536 + "\rb\n", {a65536, "\rb"}},
        {"a CR at the limit, stripped with its LF", a65535 + "\r\n", {a65535}},
        {"a character across the limit goes whole to the next entry", a65535 + han + "b\n", {a65535, han + "b"}},
        {"four bytes across the limit", a65535 + "a" + smile + "\n", {a65536, smile}},
        {"three of four bytes before the limit",
         std::string(65534, 'a') + smile + "\n",
         {std::string(65534, 'a'), smile}},
        {"a sequence cut off by the end of the stream", "ab\xE4\xB8", {"ab" + R}},
        {"a sequence cut off by a line feed", "ab\xE4\xB8\ncd", {"ab" + R, "cd"}},
    };
    for (const Case& c : cases) {
        // Steps of one byte part every CR from its LF and every character from its own tail; the
        // whole stream at once parts none.
        for (const std::size_t step : {c.stream.size(), std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
            if (step == 0) continue;
            EXPECT_EQ(assembled(c.stream, step), c.entries) << c.why << ", read " << step << " bytes at a time";
        }
    }
}

TEST(LineAssembly, LongLineBecomesEntriesOfTheLimitThatJoinedGiveItBack) {
    const std::string line(200000, 'x');
    // 8192 divides 65,536, so a piece ends exactly at the limit. With 4,099 the limit falls inside
    // the sixteenth piece, which must be shared between two entries.
    for (const std::size_t step : {std::size_t{8192}, std::size_t{4096 + 3}, line.size()}) {
        const Entries entries = assembled(line + "\n", step);
        EXPECT_EQ(sizes_of(entries), (std::vector<std::size_t>{65536, 65536, 65536, 3392}));
        std::string joined;
        for (const auto& e : entries) joined += e;
        EXPECT_EQ(joined, line);
    }
}

TEST(LineAssembly, ReplacementsCountTowardsTheLimit) {
    // Each byte that is not UTF-8 becomes three: 30,000 make 90,000.
    const Entries entries = assembled(std::string(30000, '\xE9') + "\n", 8192);
    // 65,536 is not a multiple of three, so the first entry holds 21,845 whole replacements,
    // 65,535 bytes. The other 8,155 make 24,465.
    EXPECT_EQ(sizes_of(entries), (std::vector<std::size_t>{65535, 24465}));
    std::string joined;
    for (const auto& e : entries) joined += e;
    EXPECT_EQ(joined, utf8_lossy(std::string(30000, '\xE9')));
}

}  // namespace
}  // namespace service::hub::process
