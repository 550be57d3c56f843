#include "service/hub/control/handlers.h"

#include "service/hub/control/text_reply.h"
#include "service/hub/process/log_ring.h"
#include "service/hub/process/program.h"

#include <string>
#include <utility>
#include <vector>

namespace service::hub::control {

http::Reply handle_start(const StartParams& params, const http::RequestLife& life) {
    const process::StartWatch watch = process::StartWatch::from_now([life] { return life.gone(); });
    base::Status<std::string> failed = process::start_program(params.path, params.arg, watch);
    return text_reply(failed ? std::move(*failed) : std::string());
}

http::Reply handle_stop() {
    process::stop_program();
    return text_reply("");
}

http::Reply handle_logs() {
    http::Reply reply = text_reply("");
    for (http::Header& header : reply.headers) {
        if (header.name == "content-type") header.value = "text/plain";
    }
    // The entries themselves, not a joined copy: a reply that waits for a
    // slow reader holds references, and the entries stay as they were at
    // this moment whatever the ring takes in meanwhile.
    static const std::string line_feed = "\n";
    const http::SharedText between(http::SharedText(), &line_feed);  // static: nothing to own
    std::vector<process::LogEntry> entries = process::snapshot_logs();
    reply.shared_body.reserve(entries.empty() ? 0 : 2 * entries.size() - 1);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) reply.shared_body.push_back(between);
        reply.shared_body.push_back(std::move(entries[i]));
    }
    return reply;
}

}  // namespace service::hub::control
