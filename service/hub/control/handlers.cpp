#include "service/hub/process/handlers.h"

#include "service/hub/control/text_reply.h"
#include "service/hub/process/log_ring.h"

namespace hub {

// Apart from start and stop: it reads only the log ring, so it builds on
// every platform and the host benchmark serves it.
http::Reply handle_logs() {
    http::Reply reply = text_reply(read_logs());
    for (http::Header& header : reply.headers) {
        if (header.name == "content-type") header.value = "text/plain";
    }
    return reply;
}

}  // namespace hub
