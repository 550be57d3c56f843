#include "service/hub/fatal.h"

#ifdef _WIN32
#include "win/fail_fast.h"
#else
#include <cstdio>
#include <cstdlib>
#endif

namespace hub {

void fatal(std::string_view report) noexcept {
#ifdef _WIN32
    win::fail_fast(report);
#else
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
#endif
}

}  // namespace hub
