#pragma once
// Shared helpers of the process tests: scratch folders, files, directory
// links, the test programs' paths, bounded polling.

#include "service/hub/process/request.h"
#include "win/handle.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace service::hub::process::test {

// UTF-8 <-> UTF-16 for test code (aborts the test on bad input).
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The folder of the running test executable, with a trailing backslash.
std::wstring exe_directory();
// The demo child copied beside the test executable.
std::wstring demo_child_path();
// Another program beside it, which only writes "other program" to its
// standard error.
std::wstring other_child_path();

// A program built with main beside them, which writes each argument as it
// arrived in the ANSI code page.
std::wstring narrow_child_path();

// `path` with its short (8.3) names spelt out, as the system's own final
// path of a file spells it.
std::wstring long_name_of(const std::wstring& path);

// A fresh empty folder under the temporary folder, removed with its content
// when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::wstring& path() const { return path_; }  // no trailing backslash
    std::wstring file(std::wstring_view name) const { return path_ + L"\\" + std::wstring(name); }

private:
    std::wstring path_;
};

// A symbolic link to a directory, removed (the link only, never what it
// leads to) when the object goes.
class DirectoryLink {
public:
    explicit DirectoryLink(std::wstring path) : path_(std::move(path)) {}
    ~DirectoryLink();
    DirectoryLink(const DirectoryLink&) = delete;
    DirectoryLink& operator=(const DirectoryLink&) = delete;
    // Makes the link lead to `target`, in place of where it led before.
    // False when this system lets the test make no such link.
    bool point_at(const std::wstring& target);

private:
    std::wstring path_;
};

// A named event of this test process, which the demo child's signal and
// await commands set and wait for by name.
struct NamedEvent {
    explicit NamedEvent(const std::string& purpose)
        : name(purpose + "-" + std::to_string(GetCurrentProcessId())),
          event(CreateEventW(nullptr, TRUE, FALSE, wide(name).c_str())) {}
    std::string name;
    win::OwnedHandle event;
};

// Under Wine: the host's name of `path`, empty when it has none or on
// Windows.
std::string host_path(const std::wstring& path);
// Under Wine: runs `command` in the host's shell and waits (polling) until
// `done` holds. False on Windows, or when it never does.
bool run_host_shell(const std::string& command, const std::function<bool()>& done);

// Lets every account add and delete files in `dir`: under Wine by its host
// mode 0777, on Windows by an ACE for Everyone with modify rights.
bool let_everyone_write(const std::wstring& dir);

// The request that start_program makes of the client's `path` and `arg`.
StartRequest request_for(std::string_view path, std::string_view arg = {});

void write_file(const std::wstring& path, std::string_view bytes);
// The SHA-256 digest of the file at `path` as verification computes it
// (lowercase hex), or nothing when the file cannot be opened or read.
std::optional<std::string> sha256_of_file(const std::wstring& path);
void copy_file(const std::wstring& from, const std::wstring& to);

// How long a test waits for a child that should end by itself; a child
// still running by then is a failure, not a hang.
inline constexpr DWORD ChildDeadlineMilliseconds = 30'000;

// Polls `condition` every few milliseconds, at most about `tries` times;
// returns whether it became true. Bounds a wait without timing anything.
bool eventually(const std::function<bool()>& condition, int tries = 2000);

// The highest value of a batch of freshly created handles: with no handle
// leaking it does not creep up across cycles. For systems where
// GetProcessHandleCount reports 0 (Wine).
std::uintptr_t fresh_handle_value();
// GetProcessHandleCount, 0 when the system does not report counts.
unsigned long process_handle_count();

// Children of this test process that are still alive.
int live_children();
// Threads of this test process.
int threads_of_this_process();

}  // namespace service::hub::process::test
