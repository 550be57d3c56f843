#pragma once
// The Win32 helpers' results: the one result type over a failed call, which
// keeps the call's name (for reports and test output) and the error code it
// left (for the text a client sees).

#include "base/result.h"

#include <windows.h>

#include <string>

namespace win {

struct Failure {
    const char* call = "";  // a string literal: "CreateProcessW"
    DWORD code = 0;
};

template <class T>
using Result = base::Result<T, Failure>;
using Status = base::Status<Failure>;

// The failure of `call`, with the thread's last error.
inline Failure failed_call(const char* call) noexcept { return Failure{call, GetLastError()}; }

// "<call>: <system text> (os error <code>)", for reports and test output.
std::string describe(const Failure& failure);

}  // namespace win
