/*
 * Checks the path text helpers on both sides of their limits: letter case and position of the
 * batch suffix, the length at which the prefix appears, and the prefixed forms that must survive
 * unchanged.
 */
#include "win/path_form.h"

#include <gtest/gtest.h>

namespace win {
namespace {

TEST(BatchFile, IsRecognisedByTheEndOfTheFullPathInAnyCase) {
    EXPECT_TRUE(is_batch_file(L"C:\\t\\x.cmd"));
    EXPECT_TRUE(is_batch_file(L"C:\\t\\X.BaT"));
    // The suffix may be the whole text, as the size comparison admits equality.
    EXPECT_TRUE(is_batch_file(L".cmd"));
    EXPECT_FALSE(is_batch_file(L"C:\\t\\x.cmd.exe"));
    EXPECT_FALSE(is_batch_file(L"C:\\t\\xcmd"));
    EXPECT_FALSE(is_batch_file(L"C:\\t\\x.cm"));
}

TEST(LongPathForm, PrefixesLongPathsOnly) {
    const std::wstring short_path = L"C:\\" + std::wstring(LongPathThreshold - 4, L'a');  // 246 units
    EXPECT_EQ(long_path_form(short_path), short_path);
    const std::wstring long_path = short_path + L"b";  // 247 units
    EXPECT_EQ(long_path_form(long_path), L"\\\\?\\" + long_path);
    const std::wstring unc = L"\\\\server\\share\\" + std::wstring(LongPathThreshold, L'a');
    EXPECT_EQ(long_path_form(unc), L"\\\\?\\UNC\\server\\share\\" + std::wstring(LongPathThreshold, L'a'));
    // A second prefix must not be added, though the text is long enough to qualify.
    const std::wstring already = L"\\\\?\\" + long_path;
    EXPECT_EQ(long_path_form(already), already);
}

TEST(WithoutLongPathPrefix, GivesTheOrdinaryFormOfAFinalPath) {
    // The kept forms fail on different conditions: \\?\C: has six units where seven are needed,
    // and \\?\1:\x has a digit where the drive letter belongs.
    const struct {
        const wchar_t* final_path;
        const wchar_t* plain;
    } cases[] = {
        {L"\\\\?\\C:\\t\\x.exe", L"C:\\t\\x.exe"},
        {L"\\\\?\\z:\\", L"z:\\"},
        {L"\\\\?\\UNC\\server\\share\\x.exe", L"\\\\server\\share\\x.exe"},
        // Forms without a drive or a server stay as they are.
        {L"\\\\?\\Volume{0123}\\x.exe", L"\\\\?\\Volume{0123}\\x.exe"},
        {L"\\\\?\\C:", L"\\\\?\\C:"},
        {L"\\\\?\\1:\\x", L"\\\\?\\1:\\x"},
        {L"C:\\t\\x.exe", L"C:\\t\\x.exe"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(without_long_path_prefix(c.final_path), c.plain)
            << testing::PrintToString(std::wstring(c.final_path));
    }
    // A long path gets its prefix back from long_path_form.
    const std::wstring long_path = L"C:\\" + std::wstring(LongPathThreshold, L'a');
    // Stripping leaves 250 units, still over the threshold of 247, so the round trip restores the
    // prefix.
    EXPECT_EQ(long_path_form(without_long_path_prefix(L"\\\\?\\" + long_path)), L"\\\\?\\" + long_path);
}

}  // namespace
}  // namespace win
