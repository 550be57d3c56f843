/*
 * Formats a failed call as its name and the system's error text.
 */
#include "win/result.h"

#include "win/error_text.h"

namespace win {

std::string describe(const Failure& failure) {
    return std::string(failure.call) + ": " + system_error_text(failure.code);
}

}  // namespace win
