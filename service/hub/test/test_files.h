#pragma once
// Shared helpers of the process tests: scratch folders, files, the demo
// child's path, bounded polling.

#include "win/handle.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace hub::test {

// UTF-8 <-> UTF-16 for test code (aborts the test on bad input).
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The folder of the running test executable, with a trailing backslash.
std::wstring exe_directory();
// The demo child copied beside the test executable.
std::wstring demo_child_path();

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

void write_file(const std::wstring& path, std::string_view bytes);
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

}  // namespace hub::test
