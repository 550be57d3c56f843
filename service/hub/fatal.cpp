#include "service/hub/fatal.h"

#ifdef _WIN32
#include "service/hub/event_source.h"
#include "service_events.h"
#include "win/event_log.h"
#include "win/fail_fast.h"
#else
#include <cstdlib>
#endif

#include <algorithm>
#include <cstdio>

namespace service::hub {

#ifdef _WIN32
namespace {

void report_to_event_log(std::string_view report) noexcept {
    // Nothing is left to do when this fails too: standard error has the report.
    win::report_error_event(EventSource, MSG_FATAL_REPORT, report);
}

}  // namespace
#endif

void fatal(std::string_view report) noexcept {
#ifdef _WIN32
    win::fail_fast(report, report_to_event_log);
#else
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
#endif
}

void fatal(std::string_view what, const std::exception_ptr& why) noexcept {
    const char* because = "unknown exception";
    try {
        if (why) std::rethrow_exception(why);
    } catch (const std::exception& e) {
        because = e.what();  // `why` keeps the exception, and its text, alive
    } catch (...) {}
    char report[512];
    const int n = std::snprintf(report, sizeof report, "%.*s: %s", static_cast<int>(what.size()), what.data(), because);
    fatal(std::string_view(report, std::min(static_cast<std::size_t>(std::max(n, 0)), sizeof report - 1)));
}

}  // namespace service::hub
