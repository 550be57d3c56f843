#include "service/hub/fatal.h"

#ifdef _WIN32
#include "fatal_messages.h"
#include "win/event_log.h"
#include "win/fail_fast.h"
#else
#include <cstdio>
#include <cstdlib>
#endif

namespace hub {

#ifdef _WIN32
namespace {

void report_to_event_log(std::string_view report) noexcept {
    // Nothing is left to do when this fails too: standard error has the report.
    win::report_error_event(FatalEventSource, MSG_FATAL_REPORT, report);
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

}  // namespace hub
