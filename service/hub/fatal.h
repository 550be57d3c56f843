#pragma once
// Broken invariants are fatal: a report on standard error (and on Windows in
// the Application event log, since a service has no console), then the
// process ends at once (fail-fast on Windows), with no cleanup.

#include <exception>
#include <string_view>

namespace service::hub {

[[noreturn]] void fatal(std::string_view report) noexcept;

// The report "<what>: <the exception's text>", put together without
// allocating, for a catch block in code that must not throw.
[[noreturn]] void fatal(std::string_view what, const std::exception_ptr& why) noexcept;

}  // namespace service::hub
