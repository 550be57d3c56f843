#include "service/hub/process/handlers.h"

#include "service/hub/control/text_reply.h"
#include "service/hub/process/capture.h"
#include "service/hub/process/child_slot.h"
#include "service/hub/process/launch.h"
#include "service/hub/process/log_ring.h"
#include "service/hub/process/verify.h"

namespace hub {

http::Reply handle_start(StartParams params) {
    Verdict verdict = verify_launch_target(params.path);
    if (auto* refused = std::get_if<Refused>(&verdict)) return text_reply(std::move(refused->message));
    win::OwnedFile verified = std::move(std::get<Accepted>(verdict).file);

    // Held from the stop of the previous child through the store of the new
    // one: an overlapping start waits here instead of launching a child that
    // the slot could not hold.
    SlotLock held = lock_child_slot();
    stop_child(held);
    LaunchResult launched = launch_child(params.path, params.arg, std::move(verified));
    if (auto* failed = std::get_if<LaunchFailure>(&launched)) {
        push_log(failed->text);
        return text_reply(std::move(failed->text));
    }
    ChildProcess& child = std::get<ChildProcess>(launched);
    win::OwnedHandle read_end = std::move(child.stderr_pipe);
    store_child(held, std::move(child));
    start_capture(std::move(read_end));
    return text_reply("");
}

http::Reply handle_stop() {
    stop_child();
    return text_reply("");
}

}  // namespace hub
