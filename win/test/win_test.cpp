/*
 * Exercises the Win32 helpers against the real system: owners of handles and sockets, failure
 * results, UTF conversion, event and error text, and path queries. Owner tests keep the raw value
 * aside and query it after the close, which shows that the resource itself is gone. Path tests
 * make the same system call directly with a large enough buffer and compare the answers.
 * Conversion and text tests use fixed inputs and expected results.
 */
#include "win/bcrypt_handle.h"
#include "win/error_text.h"
#include "win/event_log.h"
#include "win/handle.h"
#include "win/path.h"
#include "win/result.h"
#include "win/socket.h"
#include "win/utf.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace {

TEST(OwnedHandle, ClosingKeepsTheLastError) {
    win::OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event);
    // Set just before the close, so a different value afterwards can only come from closing.
    SetLastError(ERROR_FILE_NOT_FOUND);
    event.reset();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(event);
}

TEST(OwnedHandle, MoveLeavesTheSourceEmptyAndClosesOnce) {
    win::OwnedHandle a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE raw = a.get();
    win::OwnedHandle b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    // Assigning an empty owner must close the handle that b took over from a.
    b = win::OwnedHandle{};
    DWORD flags = 0;
    // The query fails because the value no longer names an open handle. Opening another handle
    // before this line could reuse the value and spoil the check.
    EXPECT_FALSE(GetHandleInformation(raw, &flags));
}

// CreateFileW reports failure with INVALID_HANDLE_VALUE rather than null, and the default of a
// file owner matches it.
TEST(OwnedFile, DefaultIsInvalidHandleValue) {
    win::OwnedFile file;
    EXPECT_EQ(file.get(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(file);
}

// Neither failure value of any creator is a handle: an owner given one is
// empty, as reset() treats it, whatever the kind.
TEST(Owned, EveryFailureValueIsEmptyForEveryKind) {
    EXPECT_FALSE(win::OwnedHandle(nullptr));
    // This is also the value of the GetCurrentProcess() pseudo handle, so an owner cannot hold
    // that one; a duplicate of it is needed.
    EXPECT_FALSE(win::OwnedHandle(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(win::OwnedFile(nullptr));
    EXPECT_FALSE(win::OwnedFile(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(win::OwnedEventSource(nullptr));
    EXPECT_FALSE(win::OwnedEventSource(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(win::OwnedSocket(INVALID_SOCKET));
}

TEST(OwnedSocket, ClosesOnResetAndKeepsTheLastError) {
    WSADATA data{};
    // Sockets calls fail until WSAStartup has succeeded, so it precedes the creation of the
    // socket.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    win::OwnedSocket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(socket);
    SOCKET raw = socket.get();
    WSASetLastError(WSAEADDRINUSE);
    socket.reset();
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    EXPECT_FALSE(socket);
    int type = 0;
    int size = sizeof type;
    // Asking for an option of the raw socket fails once it is closed. This must run before
    // WSACleanup, after which the call would fail for any socket.
    EXPECT_NE(getsockopt(raw, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size), 0);
    WSACleanup();
}

// Creators that report through an out-parameter fill the owner's slot
// directly, whatever the kind.
TEST(Owned, PutTakesWhatACreatorWrites) {
    win::OwnedHandle process;
    // Duplication turns the pseudo handle into a real one, which put() receives and the owner must
    // close.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), process.put(), 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(process);
    EXPECT_EQ(GetProcessId(process.get()), GetCurrentProcessId());

    // Declared before the hash and therefore destroyed after it, so the hash is released while its
    // provider is still open.
    win::OwnedAlgorithm algorithm;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0), 0);
    win::OwnedHash hash;
    // BCrypt functions return an NTSTATUS, where 0 is success. With no buffer given for the hash
    // object, BCrypt allocates and frees that memory itself.
    ASSERT_EQ(BCryptCreateHash(algorithm.get(), hash.put(), nullptr, 0, nullptr, 0, 0), 0);
    EXPECT_TRUE(hash);
    UCHAR byte = 'x';
    EXPECT_EQ(BCryptHashData(hash.get(), &byte, 1, 0), 0);
}

using win::failed_call;

// The returned Status holds a Failure only when the call failed, so it tests true on failure and
// false on success.
win::Status duplicate_into(HANDLE source, win::OwnedHandle& copy) {
    KESTOVA_RETURN_IF_FALSE(DuplicateHandle, GetCurrentProcess(), source, GetCurrentProcess(), copy.put(), 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
    return std::nullopt;
}

// A failed call is told by its name, with the error it left; the text a
// client would see is the system's, as before.
TEST(Result, AFailedCallKeepsItsNameAndItsError) {
    win::OwnedHandle copy;
    // A null source is no valid handle, which makes DuplicateHandle fail predictably.
    const win::Status failed = duplicate_into(nullptr, copy);
    ASSERT_TRUE(failed);
    EXPECT_STREQ(failed->call, "DuplicateHandle");
    EXPECT_NE(failed->code, 0u);
    EXPECT_EQ(win::describe(*failed), "DuplicateHandle: " + win::system_error_text(failed->code));
    EXPECT_FALSE(copy);

    // False means success here. The same owner is reused, as the failed attempt left it empty.
    EXPECT_FALSE(duplicate_into(GetCurrentProcess(), copy));
    EXPECT_TRUE(copy);
}

TEST(Utf, RoundTripsNonAsciiAndKeepsEmbeddedNul) {
    // Characters of one, two, three and four bytes, then a NUL. The NUL is appended as a char
    // because a string literal converted to std::string would end at it.
    const std::string text = std::string("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80") + '\0' + "z";
    auto wide = win::utf8_to_wide(text);
    ASSERT_TRUE(wide);
    // Twelve bytes become seven units: the four-byte character U+1F600 needs the surrogate pair
    // D83D DE00, and the NUL counts as an ordinary unit.
    EXPECT_EQ(*wide, (std::wstring{L'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0, L'z'}));
    EXPECT_EQ(win::wide_to_utf8(*wide), text);
}

TEST(Utf, RefusesIllFormedInput) {
    // C3 announces a two-byte sequence, but the parenthesis is no continuation byte.
    EXPECT_FALSE(win::utf8_to_wide("\xC3("));
    EXPECT_FALSE(win::utf8_to_wide("\xED\xA0\x80"));  // encoded surrogate
    EXPECT_FALSE(win::wide_to_utf8(std::wstring(1, static_cast<wchar_t>(0xD800))));
    // Empty input is a valid conversion with an empty result, distinct from the nullopt of a
    // refusal.
    EXPECT_EQ(win::utf8_to_wide(""), std::wstring());
}

TEST(EventText, KeepsEveryReportWithinItsBuffer) {
    struct Case {
        const char* what;
        std::string text;
        size_t buffer_size;
        std::wstring expected;
    };
    // With a buffer of 4, three places remain beside the NUL. The euro sign would fit there as one
    // UTF-16 unit, yet U+FFFD is expected: the result matches a cut after three input bytes, which
    // leaves only the first byte of its sequence.
    const Case cases[] = {
        {"ASCII", "error binding", 64, L"error binding"},
        {"non-ASCII", "caf\xC3\xA9", 64, L"caf\u00E9"},
        {"ill-formed bytes become U+FFFD", "a\xFFz", 64, L"a\uFFFDz"},
        {"cut to the room left for the NUL", "abcdef", 4, L"abc"},
        {"a sequence cut in its middle", "ab\xE2\x82\xAC", 4, L"ab\uFFFD"},
        {"empty", "", 4, L""},
    };
    for (const auto& c : cases) {
        // The span passed on excludes the last unit, so a changed # reveals a write past the end.
        std::vector<wchar_t> buffer(c.buffer_size + 1, L'#');  // one guard unit past the end
        auto text = win::event_text(c.text, std::span(buffer.data(), c.buffer_size));
        EXPECT_EQ(std::wstring(text), c.expected) << c.what;
        EXPECT_EQ(text.data()[text.size()], L'\0') << c.what;
        EXPECT_EQ(buffer[c.buffer_size], L'#') << c.what << ": wrote past the buffer";
    }
}

TEST(ErrorText, SystemMessageWithoutTrailingWhiteSpaceAndTheCode) {
    auto message = win::system_message(ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(message);
    ASSERT_FALSE(message->empty());
    // The cast matters because isspace is undefined for negative values, which a plain char of
    // non-ASCII text can have.
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(message->back())));
    EXPECT_EQ(win::system_error_text(ERROR_FILE_NOT_FOUND), *message + " (os error 2)");
}

TEST(ErrorText, FallbackWhenTheSystemHasNoText) {
    // No system message table holds this code.
    const DWORD code = 0x3FFFFFFF;
    ASSERT_FALSE(win::system_message(code));
    const std::string text = win::system_error_text(code);
    // 1073741823 is 0x3FFFFFFF in decimal. The error left by FormatMessageW itself is matched as
    // any number, so the test does not depend on which one it is.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(OS Error 1073741823 \(FormatMessageW\(\) returned error \d+\) \(os error 1073741823\))")))
        << text;
}

// Each answer is held against what the system call gives with a buffer of
// the largest size a name can have; the full path of a long name makes the
// helper grow its first buffer (MAX_PATH).
TEST(Path, TextsAreWhatTheSystemGivesAndLongOnesAreGrownToFit) {
    std::wstring system(MAX_PATH, L'\0');
    // On success the call returns the length without the NUL, so the resize trims the buffer to
    // the text.
    system.resize(GetSystemDirectoryW(system.data(), MAX_PATH));
    const auto directory = win::system_directory();
    ASSERT_TRUE(directory.ok()) << win::describe(directory.error());
    EXPECT_EQ(directory.value(), system);

    // A relative name of 400 units exceeds MAX_PATH (260) whatever the current directory adds in
    // front.
    const std::wstring name(400, L'n');
    const auto full = win::full_path(name);
    ASSERT_TRUE(full.ok()) << win::describe(full.error());
    std::wstring expected(32768, L'\0');
    expected.resize(GetFullPathNameW(name.c_str(), static_cast<DWORD>(expected.size()), expected.data(), nullptr));
    EXPECT_EQ(full.value(), expected);
    EXPECT_GT(full.value().size(), static_cast<std::size_t>(MAX_PATH));

    // Wine 8 fails GetFinalPathNameByHandleW (error 234) for final paths
    // longer than MAX_PATH whatever the buffer, so an ordinary one here.
    std::wstring temp(MAX_PATH, L'\0');
    temp.resize(GetTempPathW(MAX_PATH, temp.data()));
    // The process id keeps test processes running at the same time from using the same file.
    const std::wstring file_name = temp + L"kestova-final-path-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
    {
        // The file deletes itself when its handle closes, so the owner's scope also does the
        // cleaning up, even when an assertion returns early.
        win::OwnedFile file(CreateFileW(file_name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        ASSERT_TRUE(file) << GetLastError();
        const auto final_path = win::final_path_of(file.get());
        ASSERT_TRUE(final_path.ok()) << win::describe(final_path.error());
        std::wstring direct(32768, L'\0');
        direct.resize(GetFinalPathNameByHandleW(file.get(), direct.data(), static_cast<DWORD>(direct.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS));
        EXPECT_EQ(final_path.value(), direct);
    }

    std::wstring image(32768, L'\0');
    // Goes in as the buffer's capacity and comes back as the length without the NUL.
    DWORD length = static_cast<DWORD>(image.size());
    ASSERT_TRUE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, image.data(), &length));
    image.resize(length);
    const auto own = win::process_image_path(GetCurrentProcess());
    ASSERT_TRUE(own.ok()) << win::describe(own.error());
    // The helper answers in long-path form, so the system's plain answer is converted before the
    // comparison.
    EXPECT_EQ(own.value(), win::long_path_form(image));
}

TEST(Path, FailureNamesTheCall) {
    const auto final_path = win::final_path_of(INVALID_HANDLE_VALUE);
    ASSERT_FALSE(final_path.ok());
    EXPECT_STREQ(final_path.error().call, "GetFinalPathNameByHandleW");
    EXPECT_NE(final_path.error().code, 0u);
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
        EXPECT_EQ(win::is_drive_letter_path(c.full_path), c.drive_letter)
            << testing::PrintToString(std::wstring(c.full_path));
    }
}

}  // namespace
