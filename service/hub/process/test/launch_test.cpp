#include "service/hub/process/launch.h"

#include "service/hub/process/image.h"
#include "service/hub/process/log_ring.h"
#include "service/hub/process/pipe.h"
#include "service/hub/process/program.h"
#include "service/hub/process/test/child_run.h"
#include "win/error_text.h"
#include "win/process.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace service::hub::process {
namespace {

using namespace test;

TEST(ErrorPipe, EndsHaveTheirAccessAndInheritance) {
    auto created = create_error_pipe();
    ASSERT_TRUE(created.ok()) << win::describe(created.error());
    ErrorPipe& pipe = created.value();
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(pipe.read.get(), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    ASSERT_TRUE(GetHandleInformation(pipe.write.get(), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, static_cast<DWORD>(HANDLE_FLAG_INHERIT));

    DWORD type = 0, out_size = 0, in_size = 0, instances = 0;
    ASSERT_TRUE(GetNamedPipeInfo(pipe.read.get(), &type, &out_size, &in_size, &instances));
    EXPECT_EQ(type, static_cast<DWORD>(PIPE_TYPE_BYTE | PIPE_SERVER_END));
    EXPECT_EQ(instances, 1u);

    // Bytes written on the child's end arrive on the service's end.
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(pipe.write.get(), "ab\n", 3, &written, nullptr));
    pipe.write.reset();
    LogRing ring;
    capture_output(std::move(pipe.read), ring);
    EXPECT_EQ(read_logs(ring), "ab\n");
}

// What the demo child writes to its standard error when it is created
// plainly (not through the launch), with plain inheritance.
std::string run_plainly(const std::string& arg) {
    std::wstring command_line = L"demo " + wide(arg);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    auto pipe = create_error_pipe();
    EXPECT_TRUE(pipe.ok()) << win::describe(pipe.error());
    if (!pipe.ok()) return {};
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = pipe.value().write.get();
    const BOOL created = CreateProcessW(demo_child_path().c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &info);
    EXPECT_TRUE(created) << GetLastError();
    if (!created) return {};
    win::OwnedHandle process(info.hProcess);
    win::OwnedHandle thread(info.hThread);
    pipe.value().write.reset();
    LogRing ring;
    capture_output(std::move(pipe.value().read), ring);
    return read_logs(ring);
}

struct Launch : ::testing::Test {
    ScratchDir dir;
    std::string demo = narrow(demo_child_path());
};

TEST_F(Launch, ArgumentArrivesWholeAsTheChildsRuntimeParsesIt) {
    ScopedEnv script(L"KESTOVA_DEMO_SCRIPT", L"argv");
    const std::string cases[] = {
        "",
        " ",
        "plain",
        "a b",
        "\t",
        "a\tb",
        "  two  blanks  ",
        "\"",
        "a\"b",
        "\"a b\"",
        "\"\"",
        "say \"hi\" now",
        "\\",
        "a\\",
        "a b\\",
        "a b\\\\",
        "C:\\dir\\",
        "C:\\my dir\\",
        "\\\\\"",
        "a\\\\\"b c",
        "a\\b\\\\c",
        "\\\\server\\share",
        "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",
        "x;y",
    };
    for (const std::string& arg : cases) {
        ChildRun run = run_child(demo, arg);
        ASSERT_EQ(run.failure, "");
        const std::vector<std::string> expected = {"argv[0]=[" + demo + "]", "argv[1]=[" + arg + "]"};
        EXPECT_EQ(run.lines, expected) << "arg: " << testing::PrintToString(arg);
    }
}

// Makes `dir` the current directory for one test.
class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const std::wstring& dir) : old_(32768, L'\0') {
        old_.resize(GetCurrentDirectoryW(static_cast<DWORD>(old_.size()), old_.data()));
        SetCurrentDirectoryW(dir.c_str());
    }
    ~ScopedCurrentDirectory() { SetCurrentDirectoryW(old_.c_str()); }
    ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
    ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

private:
    std::wstring old_;
};

TEST_F(Launch, RelativePathRunsBelowTheCurrentDirectoryAndKeepsItsSpelling) {
    ASSERT_TRUE(CreateDirectoryW(dir.file(L"sub").c_str(), nullptr));
    copy_file(demo_child_path(), dir.file(L"sub\\child.exe"));
    ScopedCurrentDirectory cwd(dir.path());
    ChildRun run = run_child("sub\\child.exe", "argv;cwd");
    ASSERT_EQ(run.failure, "");
    const std::vector<std::string> expected = {"argv[0]=[sub\\child.exe]", "argv[1]=[argv;cwd]",
                                               "cwd=[" + narrow(dir.path()) + "]"};
    EXPECT_EQ(run.lines, expected);
}

TEST_F(Launch, NoExtensionIsAppended) {
    // "prog" cannot run; "prog.exe" beside it could, and must not be run instead.
    write_file(dir.file(L"prog"), "this is text, not a program\r\n");
    copy_file(demo_child_path(), dir.file(L"prog.exe"));
    ScopedCurrentDirectory cwd(dir.path());
    ChildRun refused = run_child("prog", "lines:1");
    EXPECT_EQ(refused.failure, win::system_error_text(ERROR_BAD_EXE_FORMAT));
    EXPECT_TRUE(refused.failure.ends_with(" (os error 193)")) << refused.failure;

    copy_file(demo_child_path(), dir.file(L"bare"));
    ChildRun bare = run_child("bare", "argv");
    ASSERT_EQ(bare.failure, "");
    EXPECT_EQ(bare.lines.at(0), "argv[0]=[bare]");
}

TEST_F(Launch, FailureClosesTheVerifiedFile) {
    const std::wstring text = dir.file(L"notes.txt");
    write_file(text, "plain text\n");
    LaunchResult result = launch_child(request_for(narrow(text), "x"), open_verified(text), test_recording());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, win::system_error_text(ERROR_BAD_EXE_FORMAT));
    // The client reads the system's text alone; diagnostics name the call.
    EXPECT_STREQ(result.error().call, "CreateProcessW");
    EXPECT_EQ(describe(result.error()), "CreateProcessW: " + win::system_error_text(ERROR_BAD_EXE_FORMAT));
    EXPECT_TRUE(DeleteFileW(text.c_str())) << GetLastError();
}

TEST_F(Launch, FailureNamesTheCallThatFailedBesideTheTextTheClientReads) {
    struct Case {
        const char* why;
        std::string arg;
        std::string text;  // what the client and the log ring read
        const char* call;  // for diagnostics; empty for the launch's own refusal
    };
    const Case cases[] = {
        {"a NUL in the argument", std::string("a\0b", 3), std::string(NulByteText), ""},
    };
    for (const Case& c : cases) {
        LaunchResult result = launch_child(request_for(demo, c.arg), open_verified(demo_child_path()), test_recording());
        ASSERT_FALSE(result.ok()) << c.why;
        EXPECT_EQ(result.error().text, c.text) << c.why;
        EXPECT_STREQ(result.error().call, c.call) << c.why;
    }
}

TEST_F(Launch, IllFormedTextIsRefusedBeforeAnythingIsOpenedOrStopped) {
    // The control layer's JSON reader lets no such text through; a caller
    // that skips it still learns why, and nothing changes.
    use_test_home();
    const std::string logs = read_logs(log_ring());
    const std::string expected = win::system_error_text(ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(start_program("\xff", "x"), expected);
    EXPECT_EQ(start_program(demo, "\xff"), expected);
    EXPECT_EQ(start_program(demo, "\xED\xA0\x80"), expected);  // an encoded surrogate
    EXPECT_EQ(read_logs(log_ring()), logs);
    EXPECT_EQ(live_children(), 0);
}

TEST_F(Launch, FailedCreateProcessLeavesNoHandleOpen) {
    // CreateProcessW fails after the standard handles and the pipe exist.
    const std::wstring text = dir.file(L"notes.txt");
    write_file(text, "plain text\n");
    const auto attempt = [&] { return run_child(narrow(text), "x").failure; };
    attempt();
    const std::uintptr_t value = fresh_handle_value();
    const unsigned long count = process_handle_count();
    for (int i = 0; i < 40; ++i) ASSERT_EQ(attempt(), win::system_error_text(ERROR_BAD_EXE_FORMAT));
    if (count != 0) {
        EXPECT_LE(process_handle_count(), count);
    } else {
        EXPECT_LE(fresh_handle_value(), value);
    }
}

TEST_F(Launch, FailuresFoundBeforeAnyHandleIsMade) {
    const std::string nul("a\0b", 3);
    EXPECT_EQ(run_child(demo, nul).failure, "nul byte found in provided data");

    write_file(dir.file(L"run.cmd"), "@exit /b 0\r\n");
    const std::string script = narrow(dir.file(L"run.cmd"));
    EXPECT_EQ(run_child(script, "two\nlines").failure, "batch file arguments are invalid");
    EXPECT_EQ(run_child(script, "cr\r").failure, "batch file arguments are invalid");
    EXPECT_EQ(run_child(script, nul).failure, "nul byte found in provided data");
}

TEST_F(Launch, RunsTheVerifiedFileWhateverThePathNamesNow) {
    // The client's text names another program; what runs is the file that
    // verification holds, and the text stays the child's first word.
    copy_file(other_child_path(), dir.file(L"other.exe"));
    const std::string other = narrow(dir.file(L"other.exe"));
    ChildRun run = run_child(other, "argv;image", demo_child_path());
    ASSERT_EQ(run.failure, "");
    const std::vector<std::string> expected = {"argv[0]=[" + other + "]", "argv[1]=[argv;image]",
                                               "image=[" + narrow(long_name_of(demo_child_path())) + "]"};
    EXPECT_EQ(run.lines, expected);
}

TEST_F(Launch, LinkRepointedAfterVerificationLeadsNowhereElse) {
    ASSERT_TRUE(CreateDirectoryW(dir.file(L"allowed").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(dir.file(L"other").c_str(), nullptr));
    copy_file(demo_child_path(), dir.file(L"allowed\\prog.exe"));
    copy_file(other_child_path(), dir.file(L"other\\prog.exe"));
    DirectoryLink link(dir.file(L"link"));
    if (!link.point_at(dir.file(L"allowed"))) GTEST_SKIP() << "this system lets the test make no directory link";

    const std::string path = narrow(dir.file(L"link\\prog.exe"));
    VerifiedTarget verified = open_verified(wide(path));
    ASSERT_TRUE(verified.file);
    ASSERT_TRUE(link.point_at(dir.file(L"other")));
    ChildRun run = run_verified(path, "argv;image", std::move(verified));
    ASSERT_EQ(run.failure, "");
    // The path is the one the client wrote; the image, in its usual form,
    // is the verified file where it really lies.
    const std::vector<std::string> expected = {"argv[0]=[" + path + "]", "argv[1]=[argv;image]",
                                               "image=[" + narrow(long_name_of(dir.file(L"allowed\\prog.exe"))) + "]"};
    EXPECT_EQ(run.lines, expected);
}

TEST_F(Launch, ChildOfAnotherFileIsEndedBeforeItRuns) {
    // The verified file's directory moves away and another takes its name
    // after verification. Where the system's final path of the file follows
    // the move, the verified program runs; where it still gives the old
    // name, CreateProcessW gets the other program, which must never run.
    ASSERT_TRUE(CreateDirectoryW(dir.file(L"bin").c_str(), nullptr));
    copy_file(demo_child_path(), dir.file(L"bin\\prog.exe"));
    const std::string path = narrow(dir.file(L"bin\\prog.exe"));
    VerifiedTarget verified = open_verified(wide(path));
    ASSERT_TRUE(verified.file);
    if (!MoveFileW(dir.file(L"bin").c_str(), dir.file(L"moved").c_str())) {
        GTEST_SKIP() << "this system keeps a directory that holds an open file in place (" << GetLastError() << ")";
    }
    ASSERT_TRUE(CreateDirectoryW(dir.file(L"bin").c_str(), nullptr));
    copy_file(other_child_path(), dir.file(L"bin\\prog.exe"));

    ChildRun run = run_verified(path, "image", std::move(verified));
    if (run.failure.empty()) {
        const std::string moved = narrow(long_name_of(dir.file(L"moved\\prog.exe")));
        EXPECT_EQ(run.lines, std::vector<std::string>{"image=[" + moved + "]"});
    } else {
        EXPECT_EQ(run.failure, ImageMismatchText);
        EXPECT_EQ(run.lines, std::vector<std::string>{});
        EXPECT_EQ(live_children(), 0);
    }
}

TEST(ProcessImage, IsTheFileTheProcessWasCreatedFromNotItsBytes) {
    ScratchDir dir;
    const std::wstring copy = dir.file(L"copy.exe");
    copy_file(demo_child_path(), copy);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    std::wstring command_line = L"copy.exe";
    ASSERT_TRUE(CreateProcessW(copy.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                               nullptr, &startup, &info))
        << GetLastError();
    win::OwnedHandle process(info.hProcess);
    win::OwnedHandle thread(info.hThread);
    const auto image = process_image_identity(process.get());
    EXPECT_FALSE(win::terminate_and_wait(process.get(), 1, 60000));

    win::OwnedFile same(CreateFileW(copy.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    win::OwnedFile original(
        CreateFileW(demo_child_path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(image.ok()) << win::describe(image.error());
    const auto same_identity = file_identity(same.get());
    const auto original_identity = file_identity(original.get());
    ASSERT_TRUE(same_identity.ok()) << win::describe(same_identity.error());
    ASSERT_TRUE(original_identity.ok()) << win::describe(original_identity.error());
    EXPECT_EQ(image.value(), same_identity.value());
    // The same bytes in another file are another file.
    EXPECT_NE(image.value(), original_identity.value());
}

TEST_F(Launch, StandardHandles) {
    {
        ChildRun run = run_child(demo, "stdhandles");
        ASSERT_EQ(run.failure, "");
        ASSERT_EQ(run.lines.size(), 1u);
        EXPECT_TRUE(run.lines[0].ends_with(" stderr=pipe")) << run.lines[0];
    }
    // Under the service manager the service has no standard handles: the
    // child then gets none either, and the launch does not fail.
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, nullptr);
    SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    ChildRun run = run_child(demo, "stdhandles");
    SetStdHandle(STD_INPUT_HANDLE, in);
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.lines, std::vector<std::string>{"stdin=null stdout=null stderr=pipe"});
}

TEST_F(Launch, ChildGetsNoConsole) {
    // As under the service manager: the service has no console.
    FreeConsole();
    // The fixture can tell: a console program created plainly, by a parent
    // without a console, gets one of its own.
    EXPECT_EQ(run_plainly("console"), "console=attached\n");

    // A launched child has none (and no console host runs in its job).
    ChildRun run = run_child(demo, "console");
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.lines, std::vector<std::string>{"console=none"});
}

TEST_F(Launch, ChildInheritsNoHandleButItsStandardOnes) {
    // An inheritable handle the service holds while it launches, as a
    // library's inheritable socket would be.
    const std::wstring file = dir.file(L"held.txt");
    write_file(file, "held by the parent");
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    win::OwnedFile held(
        CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, &inheritable, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(held.get()));
    const std::string verb = "handle:" + value;

    // The fixture can tell: a child created with plain inheritance has it.
    const std::string seen = run_plainly(verb);
    EXPECT_TRUE(seen.starts_with(verb + "=[")) << seen;
    EXPECT_NE(seen.find("held.txt"), std::string::npos) << seen;

    // A launched child does not.
    ChildRun run = run_child(demo, verb + ";stdhandles");
    ASSERT_EQ(run.failure, "");
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0].find("held.txt"), std::string::npos) << run.lines[0];
    EXPECT_TRUE(run.lines[1].ends_with(" stderr=pipe")) << run.lines[1];
}

TEST_F(Launch, ProgramBuiltWithMainSplitsAtABestFitQuote) {
    // What a start refuses (best_fit.h), shown with the launch alone: the
    // argument is quoted for the UTF-16 command line, and a program built
    // with main receives that line in code page 1252, where U+FF02 has
    // become a quote that closes the argument early. The Microsoft C
    // runtime parses that line into "a" and "--flag" (Wine's parses the
    // UTF-16 line instead, so argv is not compared here).
    if (GetACP() != 1252) GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
    const std::string narrow_child = narrow(narrow_child_path());
    ChildRun run = run_child(narrow_child, "a\xEF\xBC\x82 --flag");
    ASSERT_EQ(run.failure, "");
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines[0], "cmdline=[\"" + narrow_child + "\" \"a\" --flag\"]");
}

TEST_F(Launch, ChildInheritsEnvironmentAndCurrentDirectory) {
    ScopedEnv var(L"KESTOVA_TEST_VALUE", L"caf\u00e9 = 1");
    ScopedCurrentDirectory cwd(dir.path());
    ChildRun run = run_child(demo, "env:KESTOVA_TEST_VALUE;cwd;exit:7");
    ASSERT_EQ(run.failure, "");
    const std::vector<std::string> expected = {"env:KESTOVA_TEST_VALUE=[caf\xC3\xA9 = 1]",
                                               "cwd=[" + narrow(dir.path()) + "]"};
    EXPECT_EQ(run.lines, expected);
    EXPECT_EQ(run.exit_code, 7u);
}

struct BatchLaunch : Launch {
    std::string script;
    void SetUp() override {
        // The script shows its first two arguments as the interpreter split
        // them, quotes included (how %~1 unquotes differs between versions).
        write_file(dir.file(L"run.cmd"), "@echo one=[%1] two=[%2]>&2\r\n");
        script = narrow(dir.file(L"run.cmd"));
    }
};

TEST_F(BatchLaunch, InterpreterSeesOneArgument) {
    const struct {
        std::string arg, shown;
    } cases[] = {
        {"plain", "plain"},
        {"a b", "\"a b\""},
        {"  spaced  out ", "\"  spaced  out \""},
        {"", "\"\""},
        {"say \"hi\" now", "\"say \"\"hi\"\" now\""},
        {"\"", "\"\"\"\""},
        {"a\\b c\\", "\"a\\b c\\\\\""},
    };
    for (const auto& c : cases) {
        ChildRun run = run_child(script, c.arg);
        ASSERT_EQ(run.failure, "") << c.arg;
        EXPECT_EQ(run.lines, std::vector<std::string>{"one=[" + c.shown + "] two=[]"}) << "arg: " << c.arg;
        EXPECT_EQ(run.exit_code, 0u);
    }
}

TEST_F(BatchLaunch, PercentSignsInTheScriptsPathAreNotExpanded) {
    ScopedEnv variable(L"KESTOVA_TEST_DIR", L"other");
    ASSERT_TRUE(CreateDirectoryW(dir.file(L"%KESTOVA_TEST_DIR%").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(dir.file(L"other").c_str(), nullptr));
    write_file(dir.file(L"%KESTOVA_TEST_DIR%\\run.cmd"), "@echo verified script>&2\r\n");
    write_file(dir.file(L"other\\run.cmd"), "@echo other script>&2\r\n");
    ChildRun run = run_child(narrow(dir.file(L"%KESTOVA_TEST_DIR%\\run.cmd")), "x");
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.lines, std::vector<std::string>{"verified script"});
}

TEST_F(BatchLaunch, ScriptStaysHeldForAsLongAsItsChildsRecord) {
    // The interpreter reads the script by name as it goes: nobody may
    // change it while the child may still read it.
    LaunchResult result = launch_child(request_for(script, "x"), open_verified(wide(script)), test_recording());
    ASSERT_TRUE(result.ok()) << describe(result.error());
    {
        ChildProcess child = std::move(result.value().child);
        ASSERT_EQ(WaitForSingleObject(child.process.get(), 60000), WAIT_OBJECT_0);
        win::OwnedFile writer(CreateFileW(dir.file(L"run.cmd").c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
        EXPECT_FALSE(writer);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    win::OwnedFile writer(CreateFileW(dir.file(L"run.cmd").c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
    EXPECT_TRUE(writer) << GetLastError();
}

TEST_F(BatchLaunch, TrailingDotsAndBlanksStillTakeTheBatchRule) {
    // The full path drops them, so it ends in ".cmd": the interpreter runs it.
    ChildRun run = run_child(script + ". .", "a b", dir.file(L"run.cmd"));
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.lines, std::vector<std::string>{"one=[\"a b\"] two=[]"});
}

}  // namespace
}  // namespace service::hub::process
