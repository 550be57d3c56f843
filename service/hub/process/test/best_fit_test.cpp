/*
 * Checks the search for characters that a conversion to the ANSI code page would turn into an
 * ASCII quote, backslash, space or percent sign, and the refusal built on it. The first two tests
 * call best_fit_to_ascii with an explicit code page, so the results don't depend on the machine
 * they run on. The last gives best_fit_refusal whole start requests and checks the text it
 * returns, or that it returns none.
 */
#include "service/hub/process/best_fit.h"

#include "service/hub/process/launch_policy.h"

#include <gtest/gtest.h>

namespace service::hub::process {
namespace {

TEST(BestFit, CodePage1252) {
    // WideCharToMultiByte's own tables for 1252, whatever this system's
    // ANSI code page is.
    const struct {
        const wchar_t* text;
        char32_t character;  // 0: nothing found
        char ascii;
    } cases[] = {
        {L"plain ascii \"quoted\" \\ %", 0, 0},
        {L"a\uFF02 --flag", 0xFF02, '"'},
        {L"dir\uFF3Cfile", 0xFF3C, '\\'},
        {L"two\u3000words", 0x3000, ' '},
        {L"\uFF05PATH\uFF05", 0xFF05, '%'},
        {L"x\u02BAy", 0x02BA, '"'},
        {L"caf\u00e9 \u20ac", 0, 0},          // held exactly by 1252
        {L"\U0001F600 \u4E2D\u6587", 0, 0},   // not held at all: '?' with the default flag
        {L"\u00e9\uFF02", 0xFF02, '"'},       // found after a character that passes
        {L"\U0001F600\uFF3C", 0xFF3C, '\\'},  // a surrogate pair is one character
    };
    for (const auto& c : cases) {
        const auto found = best_fit_to_ascii(c.text, 1252);
        if (c.character == 0) {
            EXPECT_FALSE(found) << testing::PrintToString(std::wstring(c.text));
            continue;
        }
        // Stops the test here when nothing was found, since the two checks below read through the
        // optional.
        ASSERT_TRUE(found) << testing::PrintToString(std::wstring(c.text));
        EXPECT_EQ(found->character, c.character);
        EXPECT_EQ(found->ascii, c.ascii);
    }
}

// UTF-8 encodes each of these characters as itself, so the same four that 1252 turns into ASCII
// must pass here.
TEST(BestFit, NothingUnderUtf8) { EXPECT_FALSE(best_fit_to_ascii(L"a\uFF02 --flag \uFF3C\u3000\uFF05", CP_UTF8)); }

TEST(BestFit, RefusalNamesWhereAndWhat) {
    // The e-acute is outside ASCII but 1252 holds it exactly, so nothing is refused.
    EXPECT_EQ(best_fit_refusal(StartRequest{L"C:\\x\\prog.exe", L"caf\u00e9"}, 1252), std::nullopt);
    const auto in_arg = best_fit_refusal(StartRequest{L"C:\\x\\prog.exe", L"a\uFF02 --flag"}, 1252);
    ASSERT_TRUE(in_arg);
    EXPECT_EQ(in_arg->text,
              "The start is refused: the argument holds U+FF02, which the system's ANSI code page (1252) turns into "
              "`\"`, so a program that reads its command line in that code page would not receive it as it was "
              "written.");
    const auto in_path = best_fit_refusal(StartRequest{L"C:\\x\u3000y\\prog.exe", L""}, 1252);
    ASSERT_TRUE(in_path);
    EXPECT_TRUE(in_path->text.starts_with("The start is refused: the path holds U+3000")) << in_path->text;
    // A space is named by a word, where the quote above is shown between backquotes.
    EXPECT_NE(in_path->text.find("turns into a space"), std::string::npos) << in_path->text;
}

}  // namespace
}  // namespace service::hub::process
