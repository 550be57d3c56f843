#include "win/fail_fast.h"

#include <windows.h>

#include <cstdio>

namespace win {

void fail_fast(std::string_view report, ReportSink also) noexcept {
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    if (also) also(report);
    // MinGW's headers have no __fastfail; this is its definition: interrupt
    // 0x29 with the code in ecx, which ends the process with
    // STATUS_STACK_BUFFER_OVERRUN and no handler of ours runs.
    asm volatile("int $0x29" ::"c"(FAST_FAIL_FATAL_APP_EXIT));
    __builtin_unreachable();
}

}  // namespace win
