#pragma once
// Fatal errors: a report on standard error, then the system's fail-fast
// mechanism, which ends the process at once without running any cleanup.

#include <string_view>

namespace win {

// A further place for the report (the event log, say), written after
// standard error and before the process ends.
using ReportSink = void (*)(std::string_view report) noexcept;

[[noreturn]] void fail_fast(std::string_view report, ReportSink also = nullptr) noexcept;

}  // namespace win
