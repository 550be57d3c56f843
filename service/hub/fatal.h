#pragma once
// Broken invariants are fatal: a report on standard error, then the process
// ends at once (fail-fast on Windows), with no cleanup.

#include <string_view>

namespace hub {

[[noreturn]] void fatal(std::string_view report) noexcept;

}  // namespace hub
