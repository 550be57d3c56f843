#pragma once
// Fatal errors: a report on standard error, then the system's fail-fast
// mechanism, which ends the process at once without running any cleanup.

#include <string_view>

namespace win {

[[noreturn]] void fail_fast(std::string_view report) noexcept;

}  // namespace win
