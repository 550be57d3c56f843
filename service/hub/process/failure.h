#pragma once
// How a launch fails: the text that the client and the log ring see, and for
// diagnostics the system call that failed. The launch's steps return the one
// result type over it. Free of <windows.h>, like the command line's text, so
// that both are tested natively as well.

#include "base/result.h"

#include <string>
#include <string_view>
#include <utility>

namespace service::hub::process {

struct LaunchFailure {
    std::string text;
    const char* call = "";  // a string literal; empty for a refusal of the launch's own
};

// The texts of the launch's own refusals.
inline constexpr std::string_view NulByteText = "nul byte found in provided data";
inline constexpr std::string_view BatchArgumentText = "batch file arguments are invalid";
inline constexpr std::string_view BatchFileNameText = "Windows file names may not contain `\"` or end with `\\`";
inline constexpr std::string_view ImageMismatchText =
    "the program that started is not the file that was verified; it was ended before it ran";

template <class T>
using LaunchStep = base::Result<T, LaunchFailure>;
using LaunchStatus = base::Status<LaunchFailure>;

// "<call>: <text>", or the text alone for a refusal of the launch's own: for
// reports and test output. The client reads the text alone.
inline std::string describe(const LaunchFailure& failure) {
    if (*failure.call == '\0') return failure.text;
    return std::string(failure.call) + ": " + failure.text;
}

// The launch failure that an earlier step's error becomes; the launch adds an
// overload for a Win32 call's failure.
inline LaunchFailure as_launch_failure(LaunchFailure& failure) { return std::move(failure); }

}  // namespace service::hub::process

// Returns early from a launch step when `result` (a base::Result that the
// caller holds and reads on after this line) holds an error: the step's
// result is then that error as a launch failure (as_launch_failure, found
// beside the caller), its call name kept. In the spirit of RETURN_IF_FAILED.
#define KESTOVA_RETURN_IF_FAILED(result)                                \
    do {                                                                \
        if (!(result).ok()) return as_launch_failure((result).error()); \
    } while (false)
