// kestova_bench_win: timings of the service's own code paths beside bare
// Win32 calls doing the same work, one figure in seconds per line on
// standard output, so that the caller takes the median.
//
//   hash <file> <runs>           file_sha256 over the whole file, as
//                                verification opens and reads it
//   capture <demo> <lines> <runs>  the demo child launched as `start`
//                                launches it, writing "line 1".."line N" to
//                                its standard error, captured line by line
//                                into a ring until the end of the stream
//   null <demo> <lines> <runs>   the same child with its standard error on
//                                the null device, until it exits
//   cng <file> <runs> <read size>  the same CNG SHA-256 over the file read in
//                                chunks of <read size> bytes: what the read
//                                size costs
//   pipe <demo> <lines> <runs>   the same child with its standard error in an
//                                anonymous pipe read by plain ReadFile calls
//                                and thrown away: what the pipe itself costs
//   spawn <demo> <runs>          a bare CreateProcessW of the demo child
//                                (timed until the call returns; the child is
//                                then ended, untimed)
// <demo> is a Windows path (C:\...). The file must be one verification
// accepts against its own digest, which is taken first.

#include "service/hub/process/capture.h"
#include "service/hub/process/launch.h"
#include "service/hub/process/verify.h"
#include "win/bcrypt_handle.h"
#include "win/handle.h"
#include "win/process.h"
#include "win/result.h"
#include "win/utf.h"

#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace process = service::hub::process;

namespace {

// A record of the benchmark's own, under the user's key: it never
// overwrites an installed service's record.
process::LaunchRecording bench_recording() {
    return {process::RecordStore{HKEY_CURRENT_USER, L"Software\\Kestova\\Bench\\Record"}};
}

double now_seconds() {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

win::OwnedFile open_for_hashing(const std::wstring& path) {
    return win::OwnedFile(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
}

int bench_hash(const std::wstring& path, int runs) {
    for (int i = 0; i < runs; ++i) {
        win::OwnedFile file = open_for_hashing(path);
        if (!file) return std::fprintf(stderr, "cannot open the file (%lu)\n", GetLastError()), 1;
        const double begin = now_seconds();
        const auto digest = process::file_sha256(file.get());
        const double seconds = now_seconds() - begin;
        if (!digest.ok()) return std::fprintf(stderr, "hashing failed: %s\n", win::describe(digest.error()).c_str()), 1;
        std::printf("%.6f %s\n", seconds, digest.value().hex.c_str());
    }
    return 0;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// SHA-256 of the rest of `file` with plain CNG calls, `chunk` bytes per read.
std::string cng_sha256(HANDLE file, DWORD chunk) {
    win::OwnedAlgorithm algorithm;
    if (BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return {};
    win::OwnedHash hash;
    if (BCryptCreateHash(algorithm.get(), hash.put(), nullptr, 0, nullptr, 0, 0) != 0) return {};
    std::vector<unsigned char> buffer(chunk);
    DWORD got = 0;
    bool ok = true;
    while (ok && ReadFile(file, buffer.data(), chunk, &got, nullptr) && got > 0)
        ok = BCryptHashData(hash.get(), buffer.data(), got, 0) == 0;
    unsigned char out[32];
    if (!ok || BCryptFinishHash(hash.get(), out, sizeof(out), 0) != 0) return {};
    return hex(out, sizeof(out));
}

int bench_cng(const std::wstring& path, int runs, DWORD chunk) {
    for (int i = 0; i < runs; ++i) {
        win::OwnedFile file = open_for_hashing(path);
        if (!file) return std::fprintf(stderr, "cannot open the file (%lu)\n", GetLastError()), 1;
        const double begin = now_seconds();
        const std::string digest = cng_sha256(file.get(), chunk);
        const double seconds = now_seconds() - begin;
        if (digest.empty()) return std::fprintf(stderr, "hashing failed\n"), 1;
        std::printf("%.6f %s\n", seconds, digest.c_str());
    }
    return 0;
}

// The request that start_program makes of a path and an argument.
process::StartRequest request_for(const std::wstring& path, const std::string& arg) {
    return process::StartRequest{path, win::utf8_to_wide(arg).value_or(L"")};
}

// What verification leaves of an accepted file; an empty target otherwise.
process::VerifiedTarget verified(const std::wstring& path) {
    win::OwnedFile probe = open_for_hashing(path);
    if (!probe) return {};
    const auto digest = process::file_sha256(probe.get());
    probe.reset();
    if (!digest.ok()) return {};
    auto target = process::verify_launch_target(request_for(path, ""), digest.value().hex);
    if (!target.ok()) return {};
    return std::move(target.value());
}

// Reads the child's standard error into `ring` on the capture's own thread
// until the end of the stream.
void capture_to_end(win::OwnedHandle read_end, process::LogRing& ring) {
    process::Capture capture = process::start_capture(std::move(read_end), ring);
    WaitForSingleObject(capture.thread.get(), INFINITE);
}

// The last entry of the ring without its line feed.
std::string newest_entry(process::LogRing& ring) {
    std::lock_guard lock(ring.mutex);
    if (ring.entries.empty()) return {};
    const std::size_t newest = (ring.oldest + ring.entries.size() - 1) % ring.entries.size();
    std::string entry = *ring.entries[newest];
    if (!entry.empty() && entry.back() == '\n') entry.pop_back();
    return entry;
}

int bench_capture(const std::wstring& demo, unsigned long lines, int runs) {
    const std::string arg = "lines:" + std::to_string(lines);
    for (int i = 0; i < runs; ++i) {
        process::VerifiedTarget target = verified(demo);
        if (!target.file) return std::fprintf(stderr, "the demo child was not accepted\n"), 1;
        process::LogRing ring;
        const double begin = now_seconds();
        process::LaunchResult result = process::launch_child(request_for(demo, arg), std::move(target), bench_recording());
        if (!result.ok()) return std::fprintf(stderr, "launch failed: %s\n", describe(result.error()).c_str()), 1;
        process::ChildProcess child = std::move(result.value().child);
        capture_to_end(std::move(child.stderr_pipe), ring);
        const double seconds = now_seconds() - begin;
        WaitForSingleObject(child.process.get(), INFINITE);
        std::printf("%.6f %s\n", seconds, newest_entry(ring).c_str());
    }
    return 0;
}

std::wstring command_line(const std::wstring& demo, const std::wstring& arg) { return L"\"" + demo + L"\" " + arg; }

struct Started {
    win::OwnedHandle process;
    win::OwnedHandle thread;
};

// A bare CreateProcessW of the demo child running `line`, its standard input
// the bench's own and its output and error on the given inheritable handles.
win::Result<Started> start_with_streams(const std::wstring& demo, std::wstring& line, HANDLE output, HANDLE error) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = error;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(demo.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
        return win::failed_call("CreateProcessW");
    }
    return Started{win::OwnedHandle(info.hProcess), win::OwnedHandle(info.hThread)};
}

int report_failure(const win::Failure& failure) {
    std::fprintf(stderr, "%s\n", win::describe(failure).c_str());
    return 1;
}

int bench_null(const std::wstring& demo, unsigned long lines, int runs) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    win::OwnedFile null_device(
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    if (!null_device) return std::fprintf(stderr, "cannot open NUL (%lu)\n", GetLastError()), 1;
    for (int i = 0; i < runs; ++i) {
        std::wstring line = command_line(demo, L"lines:" + std::to_wstring(lines));
        const double begin = now_seconds();
        auto started = start_with_streams(demo, line, null_device.get(), null_device.get());
        if (!started.ok()) return report_failure(started.error());
        WaitForSingleObject(started.value().process.get(), INFINITE);
        std::printf("%.6f\n", now_seconds() - begin);
    }
    return 0;
}

int bench_pipe(const std::wstring& demo, unsigned long lines, int runs) {
    for (int i = 0; i < runs; ++i) {
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        win::OwnedHandle read_end, write_end;
        if (!CreatePipe(read_end.put(), write_end.put(), &inherit, 65536)) {
            return report_failure(win::failed_call("CreatePipe"));
        }
        SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
        std::wstring line = command_line(demo, L"lines:" + std::to_wstring(lines));
        const double begin = now_seconds();
        auto started = start_with_streams(demo, line, GetStdHandle(STD_OUTPUT_HANDLE), write_end.get());
        if (!started.ok()) return report_failure(started.error());
        write_end.reset();  // else the read below never sees the end of the stream
        std::vector<char> buffer(8192);
        unsigned long long total = 0;
        DWORD got = 0;
        while (ReadFile(read_end.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0)
            total += got;
        const double seconds = now_seconds() - begin;
        WaitForSingleObject(started.value().process.get(), INFINITE);
        std::printf("%.6f %llu\n", seconds, total);
    }
    return 0;
}

int bench_spawn(const std::wstring& demo, int runs) {
    for (int i = 0; i < runs; ++i) {
        std::wstring line = command_line(demo, L"sleep:60000");
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        const double begin = now_seconds();
        const BOOL created =
            CreateProcessW(demo.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
        const double seconds = now_seconds() - begin;
        if (!created) return std::fprintf(stderr, "CreateProcessW failed (%lu)\n", GetLastError()), 1;
        win::OwnedHandle process(info.hProcess), thread(info.hThread);
        static_cast<void>(win::terminate_and_wait(process.get(), 1));
        std::printf("%.6f\n", seconds);
    }
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: kestova_bench_win hash <file> <runs> | capture <demo> <lines> <runs> |"
                 " null <demo> <lines> <runs> | pipe <demo> <lines> <runs> | cng <file> <runs> <read size> |"
                 " spawn <demo> <runs>\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) return usage();
    const std::wstring verb = argv[1];
    const std::wstring target = argv[2];
    if (verb == L"hash") return bench_hash(target, _wtoi(argv[3]));
    if (verb == L"spawn") return bench_spawn(target, _wtoi(argv[3]));
    if (argc < 5) return usage();
    const unsigned long lines = std::wcstoul(argv[3], nullptr, 10);
    if (verb == L"capture") return bench_capture(target, lines, _wtoi(argv[4]));
    if (verb == L"null") return bench_null(target, lines, _wtoi(argv[4]));
    if (verb == L"pipe") return bench_pipe(target, lines, _wtoi(argv[4]));
    if (verb == L"cng")
        return bench_cng(target, _wtoi(argv[3]), static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10)));
    return usage();
}
