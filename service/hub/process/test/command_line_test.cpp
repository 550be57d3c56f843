#include "service/hub/process/command_line.h"

#include <gtest/gtest.h>

namespace service::hub::process {
namespace {

std::wstring program_arg(std::wstring_view arg) {
    std::wstring line;
    append_program_argument(line, arg);
    return line;
}

struct Encoding {
    const wchar_t* arg;
    const wchar_t* encoded;
};

TEST(ProgramArgument, FollowsTheInverseOfTheRuntimeParser) {
    const Encoding cases[] = {
        {L"plain", L"plain"},
        {L"", L"\"\""},
        {L"a b", L"\"a b\""},
        {L"a\tb", L"\"a\tb\""},
        {L"a\"b", L"a\\\"b"},              // bare, quote escaped
        {L"a\\\"b", L"a\\\\\\\"b"},        // one backslash before a quote: 3
        {L"a\\\\\"b", L"a\\\\\\\\\\\"b"},  // two: 5
        {L"a b\\", L"\"a b\\\\\""},        // trailing backslash doubled inside quotes
        {L"a b\\\\", L"\"a b\\\\\\\\\""},  // a run of two becomes four
        {L"a\\b", L"a\\b"},                // backslash before no quote stays single
        {L"dir\\", L"dir\\"},              // bare: a final run needs no doubling
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"\\\"", L"\\\\\\\""},
        {L"caf\u00e9 \u4e2d", L"\"caf\u00e9 \u4e2d\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(program_arg(c.arg), c.encoded) << "arg: " << testing::PrintToString(std::wstring(c.arg));
}

TEST(ProgramCommandLine, QuotesThePathAsWrittenAndAppendsOneArgument) {
    EXPECT_EQ(program_command_line(L"sub\\child.exe", L"a b").value(), L"\"sub\\child.exe\" \"a b\"");
    EXPECT_EQ(program_command_line(L"child", L"").value(), L"\"child\" \"\"");
    EXPECT_EQ(program_command_line(L"child", L"a\"b").value(), L"\"child\" a\\\"b");
}

TEST(ProgramCommandLine, RefusesNul) {
    const std::wstring with_nul(L"a\0b", 3);
    EXPECT_EQ(program_command_line(L"child", with_nul).error().text, "nul byte found in provided data");
}

std::wstring batch_arg(std::wstring_view arg) {
    std::wstring line;
    auto result = append_batch_argument(line, arg);
    EXPECT_FALSE(result) << result->text;
    return line;
}

TEST(BatchArgument, QuotesAndEscapesForTheInterpreter) {
    const Encoding cases[] = {
        {L"plain", L"plain"},
        {L"a/b:c.d-e+f_g@h?i*j$k#l\\m", L"a/b:c.d-e+f_g@h?i*j$k#l\\m"},  // the twelve safe characters
        {L"\u00e9t\u00e9", L"\u00e9t\u00e9"},                            // non-ASCII is plain
        {L"", L"\"\""},
        {L"a b", L"\"a b\""},
        {L"dir\\", L"\"dir\\\\\""},  // a final backslash forces quotes and is doubled
        {L"a\\\\", L"\"a\\\\\\\\\""},
        {L"a&b", L"\"a&b\""},
        {L"a^b", L"\"a^b\""},
        {L"a|b", L"\"a|b\""},
        {L"a<b>c", L"\"a<b>c\""},
        {L"(x)", L"\"(x)\""},
        {L"a,b", L"\"a,b\""},
        {L"a\"b", L"\"a\"\"b\""},        // quote doubled
        {L"a\\\"b", L"\"a\\\\\"\"b\""},  // backslashes before a quote doubled, then ""
        {L"%PATH%", L"\"%%cd:~,%PATH%%cd:~,%\""},
        {L"100%", L"\"100%%cd:~,%\""},
        {L"a\x01", L"\"a\x01\""},  // control characters force quotes
        {L"a\u0085", L"\"a\u0085\""},
        {L"a\\b c", L"\"a\\b c\""},  // inner backslash unchanged
    };
    for (const auto& c : cases)
        EXPECT_EQ(batch_arg(c.arg), c.encoded) << "arg: " << testing::PrintToString(std::wstring(c.arg));
}

TEST(BatchArgument, RefusesLineBreaksAndNul) {
    for (const wchar_t* arg : {L"a\rb", L"a\nb", L"\r\n"}) {
        std::wstring line;
        auto result = append_batch_argument(line, arg);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->text, "batch file arguments are invalid");
    }
    std::wstring line;
    auto result = append_batch_argument(line, std::wstring(L"a\0b", 3));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "nul byte found in provided data");
}

TEST(BatchCommandLine, RunsTheScriptThroughTheInterpreter) {
    EXPECT_EQ(batch_command_line(L"C:\\t\\x.cmd", L"a b").value(),
              L"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\t\\x.cmd\" \"a b\"\"");
    EXPECT_EQ(batch_command_line(L"C:\\t\\x.bat", L"y").value(), L"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\t\\x.bat\" y\"");
}

TEST(BatchCommandLine, PercentSignsOfTheScriptsPathStandForThemselves) {
    EXPECT_EQ(batch_command_line(L"C:\\t\\%OS%\\x.cmd", L"y").value(),
              L"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\t\\%%cd:~,%OS%%cd:~,%\\x.cmd\" y\"");
    EXPECT_EQ(batch_command_line(L"C:\\100%\\x.cmd", L"50%").value(),
              L"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\100%%cd:~,%\\x.cmd\" \"50%%cd:~,%\"\"");
}

TEST(BatchCommandLine, RefusesScriptNamesThatWouldBreakTheQuotes) {
    const std::string expected = "Windows file names may not contain `\"` or end with `\\`";
    EXPECT_EQ(batch_command_line(L"C:\\a\"b.cmd", L"x").error().text, expected);
    EXPECT_EQ(batch_command_line(L"C:\\dir\\", L"x").error().text, expected);
}

TEST(BatchFile, IsRecognisedByTheEndOfTheFullPathInAnyCase) {
    EXPECT_TRUE(is_batch_file(L"C:\\t\\x.cmd"));
    EXPECT_TRUE(is_batch_file(L"C:\\t\\X.BaT"));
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
    const std::wstring already = L"\\\\?\\" + long_path;
    EXPECT_EQ(long_path_form(already), already);
}

TEST(WithoutLongPathPrefix, GivesTheOrdinaryFormOfAFinalPath) {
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
    EXPECT_EQ(long_path_form(without_long_path_prefix(L"\\\\?\\" + long_path)), L"\\\\?\\" + long_path);
}

TEST(DriveLetterPath, OnlyPathsOnADriveLetterAreLocal) {
    const struct {
        const wchar_t* full_path;  // as GetFullPathNameW gives it
        bool drive_letter;
    } cases[] = {
        {L"C:\\Program Files\\Kestova\\prog.exe", true},
        {L"z:\\x", true},
        {L"\\\\?\\C:\\x\\prog.exe", true},
        {L"\\\\server\\share\\prog.exe", false},
        {L"\\\\?\\UNC\\server\\share\\prog.exe", false},
        {L"\\\\?\\GLOBALROOT\\Device\\Mup\\server\\share\\prog.exe", false},
        {L"\\\\.\\C:\\x\\prog.exe", false},
        {L"\\\\.\\pipe\\name", false},
        {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\prog.exe", false},
        {L"\\\\?\\C:", false},
        {L"1:\\x", false},
        {L"C:", false},
        {L"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_drive_letter_path(c.full_path), c.drive_letter)
            << testing::PrintToString(std::wstring(c.full_path));
    }
}

}  // namespace
}  // namespace service::hub::process
