/*
 * Exercises verify_launch_target, the hashing beneath it and the watch that can stop it, using
 * real files, pipes and device names. Most cases write a file into a scratch folder, take or state
 * its digest, and pass a request together with an allowed digest. They then look either at the
 * held handle of an accepted target or at the exact text of a refusal. A target that could not be
 * read shows up as a refusal with nothing where the digest belongs, so that text tells
 * "unreadable" from "wrong digest". Tests that could block wait on another thread with a time
 * limit.
 */
#include "service/hub/process/verify.h"

#include "service/hub/process/allowed_digest.h"
#include "service/hub/process/io_cancel.h"
#include "service/hub/process/test/test_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace service::hub::process {
namespace {

using Verified = StartStep<VerifiedTarget>;
using test::narrow;
using test::request_for;
using test::ScratchDir;
using test::write_file;

// Byte i holds i % 251. As 251 does not divide 4096, successive blocks differ: offset 0 holds 0
// and offset 4096 holds 80. A block hashed twice, skipped or out of order therefore changes the
// digest.
std::string pattern(std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// The digest of zero bytes, the same as the length 0 case below.
const std::string Empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Prefix and Middle repeat the wording of refusal_message instead of calling it, so a change of
// that text fails here.
const std::string Prefix = "The SHA256 hash of the program requesting execution is: ";
const std::string Middle = ". The helper program only allows execution of applications with the SHA256 hash: ";

// GoogleTest builds a new fixture for each test, so file names such as "prog" can recur without
// one test seeing another's files.
struct Verification : ::testing::Test {
    ScratchDir dir;
    std::string path_of(const wchar_t* name) { return narrow(dir.file(name)); }
};

TEST_F(Verification, DigestsMatchTheStandardAcrossReadBoundaries) {
    // The lengths sit on and one byte either side of 4096, plus 8192, so that a short last block,
    // a full one and a single byte left over are all hashed.
    const struct {
        std::size_t length;
        const char* digest;
    } cases[] = {
        {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {1, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
        {4095, "45de2924756389e3ccab98bdaacbef8a81cdeb651b59f916a6d6385b4f7b999d"},
        {4096, "d67c656e01756650d77717b0839985a056ec28ffe174601d690fc407a2ceffca"},
        {4097, "a16560d668b843fb3be99ace41dbd18471f342bd3255a1d21204b35e43f74436"},
        {8192, "25df2449b2e5a35fea14e02a7158e283801a1069c9f84631b9a9dacb2f809a7f"},
    };
    for (const auto& c : cases) {
        const std::wstring file = dir.file(L"f" + std::to_wstring(c.length));
        write_file(file, pattern(c.length));
        // Shares reading because this handle is still open when verification opens the same file
        // below.
        win::OwnedFile handle(
            CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(handle);
        const auto digest = file_sha256(handle.get());
        ASSERT_TRUE(digest.ok()) << win::describe(digest.error()) << ", " << c.length << " bytes";
        EXPECT_EQ(digest.value().hex, c.digest) << c.length << " bytes";
        // The same value through verification: accepted against its own digest.
        EXPECT_TRUE(verify_launch_target(request_for(narrow(file)), c.digest).ok());
    }
}

TEST_F(Verification, RefusalNamesBothDigests) {
    write_file(dir.file(L"empty"), "");
    // Any text other than the real digest refuses; 64 characters keep the message at its usual
    // length.
    const std::string allowed(64, 'a');
    Verified verdict = verify_launch_target(request_for(path_of(L"empty")), allowed);
    ASSERT_FALSE(verdict.ok());
    const std::string& message = verdict.error().text;
    EXPECT_EQ(message, Prefix + Empty + Middle + allowed + ".");
    // 56 for Prefix, 64 for the digest, 81 for Middle, 64 for the allowed digest and 1 for the
    // full stop.
    EXPECT_EQ(message.size(), 266u);
}

TEST_F(Verification, ChangingOneByteRefusesWithTheNewDigest) {
    std::string bytes = pattern(5000);
    write_file(dir.file(L"prog"), bytes);
    const std::string digest = test::sha256_of_file(dir.file(L"prog")).value();
    ASSERT_TRUE(verify_launch_target(request_for(path_of(L"prog")), digest).ok());
    // Turns the byte at offset 4096 from 80 into 81 and leaves the length at 5000, so only content
    // past the first 4096 bytes tells the files apart.
    bytes[4096] ^= 1;
    write_file(dir.file(L"prog"), bytes);
    Verified verdict = verify_launch_target(request_for(path_of(L"prog")), digest);
    ASSERT_FALSE(verdict.ok());
    const std::string& message = verdict.error().text;
    // The digest found starts right after Prefix. Rebuilding the whole message from it below also
    // shows that it is exactly 64 characters long.
    const std::string changed = message.substr(Prefix.size(), 64);
    EXPECT_NE(changed, digest);
    EXPECT_EQ(message, Prefix + changed + Middle + digest + ".");
}

TEST_F(Verification, UnreadableTargetsReadAsAnEmptyDigest) {
    CreateDirectoryW(dir.file(L"folder").c_str(), nullptr);
    const std::string expected = Prefix + Middle + std::string(AllowedDigest) + ".";
    // The last name is joined from pieces because a NUL inside a literal would end the string
    // there. open_for_verification turns away an empty name and one with a NUL inside before it
    // opens anything.
    for (const std::string& path :
         {path_of(L"missing.exe"), path_of(L"folder"), std::string(), path_of(L"x") + std::string(1, '\0') + "y"}) {
        Verified verdict = verify_launch_target(request_for(path));
        ASSERT_FALSE(verdict.ok()) << path;
        EXPECT_EQ(verdict.error().text, expected);
        // The 266 of a full refusal less the 64 characters of the missing digest.
        EXPECT_EQ(verdict.error().text.size(), 202u);
    }
    // An empty allowed digest never accepts what could not be read.
    EXPECT_FALSE(verify_launch_target(request_for(path_of(L"missing.exe")), "").ok());
}

TEST_F(Verification, GivesUpOnceTheWatchDoes) {
    // Three reads' worth of data, so that the hash further down can be stopped with work still
    // left.
    write_file(dir.file(L"prog"), pattern(3 * HashReadSize));
    const std::string digest = test::sha256_of_file(dir.file(L"prog")).value();
    // Giving up has no text of its own: the file is not opened or its hash is dropped, and the
    // refusal reads as for an unreadable target.
    const std::string unreadable = Prefix + Middle + digest + ".";
    const auto now = StartWatch::Clock::now();
    const struct {
        const char* why;
        StartWatch watch;
        bool accepted;
    } cases[] = {
        {"a watch that never gives up", StartWatch(), true},
        {"a client still there, within the deadline", StartWatch::from_now([] { return false; }), true},
        {"a client gone", StartWatch::from_now([] { return true; }), false},
        {"the deadline passed", StartWatch([] { return false; }, now - std::chrono::milliseconds(1)), false},
    };
    for (const auto& c : cases) {
        Verified verdict = verify_launch_target(request_for(path_of(L"prog")), digest, c.watch);
        EXPECT_EQ(verdict.ok(), c.accepted) << c.why;
        // Reads the error only of a real refusal; a wrongly accepted target has already failed the
        // line above.
        if (!c.accepted && !verdict.ok()) {
            EXPECT_EQ(verdict.error().text, unreadable) << c.why;
        }
    }

    // A hash under way gives up at its next read: the client goes after the
    // first of three.
    win::OwnedFile file(
        CreateFileW(dir.file(L"prog").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    int looks = 0;
    // The first look makes the count 1 and lets a read through; the second makes it 2 and gives
    // up. The deadline is the latest time there is, so only the client's going can end the hash.
    const StartWatch goes_after_one_read([&looks] { return ++looks > 1; }, StartWatch::Clock::time_point::max());
    const auto hashed = file_sha256(file.get(), goes_after_one_read);
    ASSERT_FALSE(hashed.ok());
    EXPECT_EQ(hashed.error().code, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(looks, 2);
    LARGE_INTEGER position{};
    // Moving by zero from the current position just reports it: one block was read, and the second
    // was not begun.
    ASSERT_TRUE(SetFilePointerEx(file.get(), LARGE_INTEGER{}, &position, FILE_CURRENT));
    EXPECT_EQ(position.QuadPart, static_cast<LONGLONG>(HashReadSize));
}

// A read that waits, as an open waits for an oplock's owner or a read for a
// volume that stalls, is cancelled once the watch gives up.
TEST(CancelWhenGivenUp, EndsAReadThatWaits) {
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    // Both ends stay open and nothing is written, so the read below blocks; with the write end
    // closed it would fail at once with a broken pipe.
    const win::OwnedHandle read_end(r);
    const win::OwnedHandle write_end(w);
    auto read = std::async(std::launch::async, [&] {
        // The client never goes, so the deadline alone ends the wait.
        const StartWatch watch([] { return false; }, StartWatch::Clock::now() + std::chrono::milliseconds(200));
        const CancelWhenGivenUp cancel(watch);
        char byte = 0;
        DWORD got = 0;
        const bool ok = ReadFile(read_end.get(), &byte, 1, &got, nullptr) != 0;
        // The result is worked out before cancel is destroyed, so its destructor cannot disturb
        // the error code.
        return ok ? DWORD{ERROR_SUCCESS} : GetLastError();
    });
    // Far longer than the 200 ms deadline. A future from std::async waits for its thread when
    // destroyed, so a read still blocked would hang the test instead of failing it.
    const bool ended = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) {
        // Let the read go, so that the thread ends before the pipe does.
        const char byte = 'x';
        DWORD written = 0;
        WriteFile(write_end.get(), &byte, 1, &written, nullptr);
    }
    ASSERT_TRUE(ended) << "the read was not cancelled";
    EXPECT_EQ(read.get(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

// Verification of `path` on a thread of its own; nothing when it has not
// returned within a minute (the thread is then left to its fate).
std::optional<Verified> verify_with_deadline(const std::string& path) {
    // The thread shares ownership of the task and the lambda copies the path, so both outlive this
    // function if it returns early. A packaged_task's future, unlike one from std::async, does not
    // wait when destroyed.
    auto task =
        std::make_shared<std::packaged_task<Verified()>>([path] { return verify_launch_target(request_for(path)); });
    std::future<Verified> verdict = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (verdict.wait_for(std::chrono::minutes(1)) != std::future_status::ready) return std::nullopt;
    return verdict.get();
}

TEST_F(Verification, OnlyRegularFilesAreRead) {
    // A pipe whose server never writes: a read would wait for ever.
    const std::wstring pipe_name = L"\\\\.\\pipe\\kestova-verify-" + std::to_wstring(GetCurrentProcessId());
    win::OwnedFile server(CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                           PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(server) << GetLastError();
    // A regular file that someone holds open for writing.
    const std::wstring written = dir.file(L"being-written.exe");
    write_file(written, "MZ");
    // This handle shares both reading and writing, so the refusal comes from verification's own
    // share mode, which does not admit a file already open for writing.
    win::OwnedFile writer(CreateFileW(written.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(CreateDirectoryW(dir.file(L"folder").c_str(), nullptr));

    const std::string expected = Prefix + Middle + std::string(AllowedDigest) + ".";
    const std::string targets[] = {
        narrow(pipe_name),  // a named pipe
        "CONIN$",           // console input, where there is a console
        "NUL",              // a device that reads as empty
        "\\\\.\\NUL",       // the same by its device name
        "\\\\.\\C:",        // a volume
        path_of(L"folder"),
        path_of(L"folder\\"),
        narrow(written),  // a file open for writing
    };
    for (const std::string& target : targets) {
        std::optional<Verified> verdict = verify_with_deadline(target);
        // Records the failure and goes on, so one target that blocks does not hide the results of
        // the rest.
        if (!verdict) {
            ADD_FAILURE() << target << ": verification has not returned";
            // Ends a read on the pipe, so that the thread can finish.
            server.reset();
            continue;
        }
        ASSERT_FALSE(verdict->ok()) << target;
        EXPECT_EQ(verdict->error().text, expected) << target;
    }
}

// The digests are compared as plain text, so an allowed digest in capitals refuses even the right
// file.
TEST_F(Verification, DigestComparisonIsCaseSensitive) {
    write_file(dir.file(L"empty"), "");
    std::string upper = Empty;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(verify_launch_target(request_for(path_of(L"empty")), upper).ok());
}

TEST_F(Verification, AcceptedFileCannotChangeWhileHeld) {
    const std::wstring file = dir.file(L"held.bin");
    write_file(file, "content");
    const std::string digest = test::sha256_of_file(file).value();

    Verified verdict = verify_launch_target(request_for(narrow(file)), digest);
    ASSERT_TRUE(verdict.ok());
    // Borrowed: the verdict still owns the handle, which stays valid until the reset below.
    const HANDLE held = verdict.value().file.get();
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(held, &flags));
    // A child that inherited the handle would keep the file locked after this process had closed
    // it.
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

    // Offers every kind of sharing, so the conflict can only come from the held handle, which
    // shares reading alone. Deleting and renaming fail for the same reason, as both need delete
    // access.
    win::OwnedFile writer(CreateFileW(file.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
    EXPECT_FALSE(writer);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(file.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileW(file.c_str(), dir.file(L"renamed.bin").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Reading alongside is allowed, so two verifications can hash one file.
    EXPECT_TRUE(verify_launch_target(request_for(narrow(file)), digest).ok());

    // Ends the hold. The second verdict above was a temporary that closed its file with its
    // statement, so the delete now succeeds.
    verdict.value().file.reset();
    EXPECT_TRUE(DeleteFileW(file.c_str())) << GetLastError();
}

TEST_F(Verification, RefusedFileIsClosedAtOnce) {
    const std::wstring file = dir.file(L"refused.bin");
    write_file(file, "not allowed");
    ASSERT_FALSE(verify_launch_target(request_for(narrow(file)), std::string(64, '0')).ok());
    // A handle left open by the refusal would not share deletion, and this call would fail.
    EXPECT_TRUE(DeleteFileW(file.c_str())) << GetLastError();
}

// A mapped network drive has a letter like a local one, so the letter alone does not settle it.
// Passing the type as a number covers kinds of drive this machine may lack.
TEST(LocalDrive, OnlyLocalDriveTypesAreOpened) {
    const struct {
        UINT type;
        bool local;
    } cases[] = {
        {DRIVE_UNKNOWN, false}, {DRIVE_NO_ROOT_DIR, false}, {DRIVE_REMOVABLE, true}, {DRIVE_FIXED, true},
        {DRIVE_REMOTE, false},  {DRIVE_CDROM, true},        {DRIVE_RAMDISK, true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_drive_type(c.type), c.local) << c.type;
}

TEST_F(Verification, OnlyPathsOnALocalDriveLetterAreOpened) {
    const std::wstring file = dir.file(L"local.bin");
    write_file(file, "content");
    const std::string digest = test::sha256_of_file(file).value();
    const std::string full = narrow(file);  // X:\...
    // The names below are made by putting prefixes before this path, which works only if it starts
    // with a drive letter.
    ASSERT_EQ(full[1], ':');
    EXPECT_TRUE(verify_launch_target(request_for(full), digest).ok());
    EXPECT_TRUE(verify_launch_target(request_for("\\\\?\\" + full), digest).ok());
    // The same file by names of the device namespace, which the system
    // opens too (and by which it reaches network providers as well).
    const std::string empty_digest = Prefix + Middle + digest + ".";
    // The digest passed is the file's own, so only the form of the name can cause these refusals.
    for (const std::string& path :
         {"\\\\.\\" + full, "\\??\\" + full, "\\\\?\\GLOBALROOT\\??\\" + full, "\\\\.\\GLOBALROOT\\??\\" + full}) {
        Verified verdict = verify_launch_target(request_for(path), digest);
        ASSERT_FALSE(verdict.ok()) << path;
        EXPECT_EQ(verdict.error().text, empty_digest) << path;
    }
}

// Computed digests are lowercase and compared exactly, so one capital in AllowedDigest would
// refuse every program.
TEST(AllowedDigestText, IsLowercaseHex) {
    for (char c : AllowedDigest) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
}

}  // namespace
}  // namespace service::hub::process
