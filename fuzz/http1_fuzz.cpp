// HTTP/1 connection handling over arbitrary bytes, through serve_http1 and
// the control interface's application (its routes, kept fields and budget),
// as an accepted connection that did not open with the HTTP/2 preface is
// served: several connections at once on one context, sharing one small
// budget. It must never crash, leave a task waiting forever (the leak check
// at exit sees its frame), send anything but well-formed replies, or leave
// a byte counted once every connection has ended.

#include "fuzz/connections.h"
#include "fuzz/control_handlers.h"
#include "http/h1.h"

#include <llhttp.h>


#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail) {
    std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The server's bytes must parse as a sequence of complete HTTP/1.1 replies.
// A reply to HEAD announces a length it does not send, so the check is left
// out for inputs that could hold one.
void check_replies(std::string_view input, const std::string& output) {
    if (output.empty()) return;
    if (output.rfind("HTTP/1.1 ", 0) != 0) broken("reply does not start with a status line", output);
    if (input.find("HEAD") != std::string_view::npos) return;
    llhttp_settings_t settings;
    llhttp_settings_init(&settings);
    llhttp_t parser;
    llhttp_init(&parser, HTTP_RESPONSE, &settings);
    const llhttp_errno rv = llhttp_execute(&parser, output.data(), output.size());
    if (rv != HPE_OK) broken(llhttp_get_error_reason(&parser), output);
    if (llhttp_finish(&parser) != HPE_OK) broken("the last reply is incomplete", output);
}

// As the listener does: the first bytes are read before the protocol is
// chosen and handed over as already read. A function, not a lambda: the
// coroutine outlives the loop that starts it.
asio::awaitable<void> serve(http::ByteStream& stream, const http::Application& application) {
    std::array<char, 24> opening;
    const std::size_t n = co_await stream.read_some(opening);
    if (n > 0) co_await http::serve_http1(stream, application, std::string_view(opening.data(), n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const http::Application application = fuzz::control_application();
    fuzz::Connections connections;
    fuzz::serve_input(connections, input, size, application, serve);
    // Running one input by hand with this set shows what the server sent.
    if (std::getenv("KESTOVA_FUZZ_DUMP") != nullptr)
        std::fwrite(connections.streams[0]->output().data(), 1, connections.streams[0]->output().size(), stderr);
    if (connections.finished != fuzz::FuzzConnections) broken("a connection task never finished", input);
    if (application.budget->used() != 0) broken("the budget holds bytes after every connection ended", input);
    for (const std::string* output : connections.outputs()) check_replies(input, *output);
    return 0;
}
