#include "service/hub/handlers.h"

#include "service/hub/log_ring.h"
#include "service/hub/text_reply.h"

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
