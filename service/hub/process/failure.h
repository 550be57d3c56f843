#pragma once
// How a start fails, whichever step refuses it: the text the client reads
// (and, for a failure of the launch itself, the log ring), and for
// diagnostics the system call that failed. Every step of the process hub
// returns its one result type over it. Free of <windows.h>, like the command
// line's quoting, so that both are tested natively as well.

#include "base/result.h"

#include <string>
#include <string_view>
#include <utility>

namespace win {
struct Failure;
}

namespace service::hub::process {

struct StartFailure {
    std::string text;
    const char* call = "";  // a string literal; empty for a refusal of the hub's own
};

template <class T>
using StartStep = base::Result<T, StartFailure>;
using StartStatus = base::Status<StartFailure>;

// The texts of the launch's own refusals.
inline constexpr std::string_view NulByteText = "nul byte found in provided data";
inline constexpr std::string_view BatchArgumentText = "batch file arguments are invalid";
inline constexpr std::string_view BatchFileNameText = "Windows file names may not contain `\"` or end with `\\`";
inline constexpr std::string_view ImageMismatchText =
    "the program that started is not the file that was verified; it was ended before it ran";

// A refusal of the hub's own: its text, no call.
inline StartFailure refusal(std::string text) { return StartFailure{std::move(text)}; }

// A failed system call as the client and the log ring read it: the system's
// text for its code, with " (os error N)". The only place where the hub
// applies the system's message text; the call's name stays for diagnostics.
// Windows builds only.
StartFailure as_start_failure(const win::Failure& failed);

// "<call>: <text>", or the text alone for a refusal of the hub's own: for
// reports and test output. The client reads the text alone.
inline std::string describe(const StartFailure& failure) {
    if (*failure.call == '\0') return failure.text;
    return std::string(failure.call) + ": " + failure.text;
}

}  // namespace service::hub::process

// Returns early from a step of the process hub when `result` (a win::Result
// that the caller holds and reads on after this line) holds the failure of a
// system call: the step's result is then as_start_failure of it, its call
// name kept. In the spirit of RETURN_IF_FAILED.
#define KESTOVA_RETURN_IF_FAILED(result)                                                        \
    do {                                                                                        \
        if (!(result).ok()) return ::service::hub::process::as_start_failure((result).error()); \
    } while (false)
