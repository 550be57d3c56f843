#include "service/hub/process/handlers.h"

#include "service/hub/control/text_reply.h"

namespace hub {

// Off Windows there is no process hub: this build only serves the control
// interface to benchmarks. Nothing is ever launched, so there is never a
// child to stop.

// The Windows handler's signature, which takes the parameters over.
http::Reply handle_start(StartParams) {  // NOLINT(performance-unnecessary-value-param)
    return text_reply("launching needs the Windows build");
}

http::Reply handle_stop() { return text_reply(""); }

}  // namespace hub
