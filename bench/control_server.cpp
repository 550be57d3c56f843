// kestova_bench_server <port>: the service's own serving path on
// 127.0.0.1:<port>, without the service control manager: its runtime (one
// context run by one thread per logical processor, blocking work on threads
// outside it), the listener and accept loop, the route table and the
// service's handlers.
// `ping` answers AllowedDigest, 64 characters. On Windows `start`, `stop`
// and `logs` are the service's own (verification, launch, capture into the
// log ring), so that start latency and memory can be measured; the host
// build launches nothing, and its ping answers 64 zeros unless the build was
// given a digest.

#include "service/hub/control/serve.h"
#include "service/windows/blocking.h"
#include "service/windows/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace control = service::hub::control;
namespace windows = service::windows;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestova_bench_server <port>\n");
        return 2;
    }
    try {
        const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(),
                                               static_cast<unsigned short>(std::atoi(argv[1])));
        windows::run_on_runtime([endpoint] {
            return control::serve_at(
                endpoint, control::BlockingExecutors{windows::start_queue_executor(), windows::stop_queue_executor()});
        });
    } catch (const std::exception& e) {  // the body could not be handed over
        std::fprintf(stderr, "kestova_bench_server: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kestova_bench_server: unknown exception\n");
    }
    return 1;  // the runtime could not be built
}
