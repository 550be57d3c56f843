#pragma once
// The process hub as the control interface drives it: the one program
// started and stopped, with plain results and the texts a client reads.
// Nothing here knows HTTP; the log ring's entries are read with read_logs
// (log_ring.h).

#include "base/result.h"
#include "service/hub/process/start_watch.h"

#include <memory>
#include <string>
#include <string_view>

namespace service::hub::process {

// Verifies the file at `path` and checks what the program must also be
// (launch_policy.h); once accepted, ends any running child, launches the
// file with `arg` as its one argument and captures its standard error into
// the log ring. A failure is the text the client reads: the
// refusal, or the launch failure, which also goes to the log ring. Once
// `watch` gives up, the file reads as one that cannot be read (an empty
// digest); a start whose client has gone by the time it has the slot
// launches nothing and leaves the running child as it is.
base::Status<std::string> start_program(std::string_view path, std::string_view arg, const StartWatch& watch = {});

// Ends the program, the child and every process of its job (exit code 1),
// and waits until none is left and its output is in the ring.
void stop_program();

// Held by a queue of stops that runs them one after another, for as long as
// it has a stop to run: no start has the child slot meanwhile, also in the
// moment between two of its stops, so that the last stop of a pile waits
// for the launch under way and the stops before it, never for a start.
class StopsQueued {
public:
    StopsQueued();
    StopsQueued(const StopsQueued&) = delete;
    StopsQueued& operator=(const StopsQueued&) = delete;
    ~StopsQueued();

private:
    struct Place;  // the slot's lock's place in line; none off Windows
    std::unique_ptr<Place> place_;
};

// At start-up, before any request is served: the program that an earlier
// instance of the service left running becomes the one that `stop` ends and
// `start` replaces, if the earlier instance's record still leads to it.
void adopt_program();

// The service is ending: waits for a launch under way to finish (its
// program then recorded as adoptable, or ending with the service) or to be
// undone, and lets no start launch anything after it. The program, if any,
// is left running for the next instance.
void end_launches();

}  // namespace service::hub::process
