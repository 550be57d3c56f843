#include "service/hub/control/handlers.h"

#include "service/hub/control/text_reply.h"
#include "service/hub/process/log_ring.h"
#include "service/hub/process/program.h"

namespace service::hub::control {

http::Reply handle_start(const StartParams& params) {
    base::Status<std::string> failed = process::start_program(params.path, params.arg);
    return text_reply(failed ? std::move(*failed) : std::string());
}

http::Reply handle_stop() {
    process::stop_program();
    return text_reply("");
}

http::Reply handle_logs() {
    http::Reply reply = text_reply(process::read_logs());
    for (http::Header& header : reply.headers) {
        if (header.name == "content-type") header.value = "text/plain";
    }
    return reply;
}

}  // namespace service::hub::control
