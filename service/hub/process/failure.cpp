/*
 * Pairs the system's text for an error code with the failed call's name.
 */
#include "service/hub/process/failure.h"

#include "win/error_text.h"
#include "win/result.h"

namespace service::hub::process {

StartFailure as_start_failure(const win::Failure& failed) {
    return StartFailure{win::system_error_text(failed.code), failed.call};
}

}  // namespace service::hub::process
