#include "service/hub/process/capture_text.h"

#include <gtest/gtest.h>

namespace hub {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Lossy, KeepsValidTextUnchanged) {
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

}  // namespace
}  // namespace hub
