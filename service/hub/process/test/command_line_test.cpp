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

// The request as start_program makes it of the client's texts.
StartRequest request(std::wstring_view path, std::wstring_view arg) {
    return StartRequest{std::wstring(path), std::wstring(arg), path.find(L'\0') != std::wstring_view::npos,
                        arg.find(L'\0') != std::wstring_view::npos};
}

TEST(CommandLineFor, FollowsFromThePathTheArgumentAndTheFilesKind) {
    using namespace std::string_view_literals;
    using Kind = TargetKind;
    const std::string nul(NulByteText);
    const std::string batch_argument(BatchArgumentText);
    const std::string batch_name(BatchFileNameText);
    const struct {
        std::wstring_view path;  // as the client wrote it
        std::wstring_view arg;
        Kind kind;
        std::wstring_view launch_path;  // where the verified file lies
        std::wstring_view line;         // the command line, or empty when refused
        std::string refusal;
    } cases[] = {
        // A program gets the client's path as written, quoted, and one argument.
        {L"sub\\child.exe", L"a b", Kind::Program, L"C:\\t\\sub\\child.exe", L"\"sub\\child.exe\" \"a b\"", ""},
        {L"child", L"", Kind::Program, L"C:\\t\\child", L"\"child\" \"\"", ""},
        {L"child", L"a\"b", Kind::Program, L"C:\\t\\child", L"\"child\" a\\\"b", ""},
        // A script runs by its verified path through the interpreter.
        {L"x.cmd", L"a b", Kind::Script, L"C:\\t\\x.cmd", L"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\t\\x.cmd\" \"a b\"\"",
         ""},
        {L"..\\t\\x.bat", L"y", Kind::Script, L"C:\\t\\x.bat", L"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\t\\x.bat\" y\"",
         ""},
        // Percent signs of the script's path stand for themselves.
        {L"x.cmd", L"y", Kind::Script, L"C:\\t\\%OS%\\x.cmd",
         L"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\t\\%%cd:~,%OS%%cd:~,%\\x.cmd\" y\"", ""},
        {L"x.cmd", L"50%", Kind::Script, L"C:\\100%\\x.cmd",
         L"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\100%%cd:~,%\\x.cmd\" \"50%%cd:~,%\"\"", ""},
        // A program image named as a script is still a script's name here
        // (the policy refuses it before any launch).
        {L"x.cmd", L"y", Kind::ImageNamedAsScript, L"C:\\t\\x.cmd",
         L"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\t\\x.cmd\" y\"", ""},
        // A NUL in either text, whatever the kind, and before any other rule.
        {L"child", L"a\0b"sv, Kind::Program, L"C:\\t\\child", L"", nul},
        {L"c\0d"sv, L"x", Kind::Program, L"C:\\t\\c", L"", nul},
        {L"x.cmd", L"a\0b"sv, Kind::Script, L"C:\\t\\x.cmd", L"", nul},
        {L"x.cmd", L"a\0\n"sv, Kind::Script, L"C:\\a\"b.cmd", L"", nul},
        // Line breaks end a command inside the interpreter.
        {L"x.cmd", L"a\rb", Kind::Script, L"C:\\t\\x.cmd", L"", batch_argument},
        {L"x.cmd", L"a\nb", Kind::Script, L"C:\\t\\x.cmd", L"", batch_argument},
        {L"x.cmd", L"\r\n", Kind::Script, L"C:\\t\\x.cmd", L"", batch_argument},
        // ...but pass to a program unchanged.
        {L"child", L"a\nb", Kind::Program, L"C:\\t\\child", L"\"child\" a\nb", ""},
        // A quote or a final backslash would end the script path's quotes.
        {L"x.cmd", L"x", Kind::Script, L"C:\\a\"b.cmd", L"", batch_name},
        {L"x.cmd", L"x", Kind::Script, L"C:\\dir\\", L"", batch_name},
    };
    for (const auto& c : cases) {
        const auto line = command_line_for(request(c.path, c.arg), c.kind, c.launch_path);
        const std::string what = testing::PrintToString(std::wstring(c.path)) + " " +
                                 testing::PrintToString(std::wstring(c.arg)) + " at " +
                                 testing::PrintToString(std::wstring(c.launch_path));
        if (c.refusal.empty()) {
            ASSERT_TRUE(line.ok()) << what << ": " << line.error().text;
            EXPECT_EQ(line.value(), c.line) << what;
        } else {
            ASSERT_FALSE(line.ok()) << what;
            EXPECT_EQ(line.error().text, c.refusal) << what;
            EXPECT_STREQ(line.error().call, "") << what;
        }
    }
}

}  // namespace
}  // namespace service::hub::process
