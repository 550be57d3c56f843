#include "utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace utf8 {
namespace {

struct Case {
    std::string bytes;
    std::size_t length;  // of the sequence at the front
    bool well_formed;
};

// Each boundary of the grammar from both sides. Where a case's bytes are
// exactly one well-formed sequence, the whole text is valid.
const Case Cases[] = {
    {"a", 1, true},
    {"\x7F", 1, true},
    {"\xC2\x80", 2, true},          // U+0080
    {"\xDF\xBF", 2, true},          // U+07FF
    {"\xE0\xA0\x80", 3, true},      // U+0800
    {"\xED\x9F\xBF", 3, true},      // U+D7FF, the last before the surrogates
    {"\xEE\x80\x80", 3, true},      // U+E000, the first after them
    {"\xEF\xBF\xBF", 3, true},      // U+FFFF
    {"\xF0\x90\x80\x80", 4, true},  // U+10000
    {"\xF4\x8F\xBF\xBF", 4, true},  // U+10FFFF
    {"\x80", 1, false},             // a continuation byte alone
    {"\xBF\xBF", 1, false},
    {"\xC0\x80", 1, false},  // C0 and C1 start only overlong forms
    {"\xC1\xBF", 1, false},
    {"\xE0\x9F\xBF", 1, false},      // overlong U+07FF
    {"\xED\xA0\x80", 1, false},      // U+D800
    {"\xF0\x8F\xBF\xBF", 1, false},  // overlong U+FFFF
    {"\xF4\x90\x80\x80", 1, false},  // U+110000
    {"\xF5\x80\x80\x80", 1, false},
    {"\xFF", 1, false},
    {"\xC3(", 1, false},
    {"\xE4\xB8", 2, false},   // cut short by the end
    {"\xE4\xB8x", 2, false},  // cut short by another character
    {"\xF0\x9F\x98", 3, false},
    {"\xF0\x9F\x98\xF0\x9F\x98\x80", 3, false},
};

TEST(Utf8, FrontAndValidityAtEachBoundary) {
    for (const Case& c : Cases) {
        const Sequence sequence = front(c.bytes);
        EXPECT_EQ(sequence.length, c.length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(sequence.well_formed, c.well_formed) << testing::PrintToString(c.bytes);
        EXPECT_EQ(is_valid(c.bytes), c.well_formed && c.length == c.bytes.size()) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, ValidityLooksAtEverySequence) {
    EXPECT_EQ(front("").length, 0u);
    EXPECT_TRUE(is_valid(""));
    EXPECT_TRUE(is_valid(std::string("a\0b", 3)));
    EXPECT_TRUE(is_valid("caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid("caf\xC3\xA9\x80"));
    EXPECT_FALSE(is_valid("caf\xE9"));
    EXPECT_FALSE(is_valid("\xF0\x9F\x98\x80\xF0\x9F\x98"));
}

}  // namespace
}  // namespace utf8
