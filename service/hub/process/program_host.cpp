#include "service/hub/process/program.h"

namespace service::hub::process {

// Off Windows there is no process hub: this build only serves the control
// interface to benchmarks. Nothing is ever launched, so there is never a
// child to stop or to adopt.

base::Status<std::string> start_program(std::string_view, std::string_view, const StartWatch&) {
    return std::string("launching needs the Windows build");
}

void stop_program() {}

// No slot, so no start to keep out of it.
struct StopsQueued::Place {};

StopsQueued::StopsQueued() = default;

StopsQueued::~StopsQueued() = default;

void adopt_program() {}

void end_launches() {}

}  // namespace service::hub::process
