// HTTP/1 connection handling over arbitrary bytes, through serve_http1 and
// the control interface's router, as an accepted connection that did not open
// with the HTTP/2 preface is served. It must never crash, leave a task
// waiting forever (the leak check at exit sees its frame), or send anything
// but well-formed replies.

#include "fuzz/control_handlers.h"
#include "http/h1.h"
#include "http/test_kit/memory_stream.h"

#include <llhttp.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    http::test_kit::MemoryStream stream(input, http::test_kit::chunk_for(size));
    asio::io_context io;
    bool done = false;
    auto serve = [&]() -> asio::awaitable<void> {
        // As the listener does: the first bytes are read before the protocol
        // is chosen and handed over as already read.
        std::array<char, 24> opening;
        const std::size_t n = co_await stream.read_some(opening);
        if (n > 0) co_await http::serve_http1(stream, fuzz::control_handler(), std::string_view(opening.data(), n));
    };
    // An exception that leaves serve_http1 only ends the connection (the
    // listener catches it), so it counts as finished.
    asio::co_spawn(io, serve(), [&done](std::exception_ptr) { done = true; });
    io.run();
    // Running one input by hand with this set shows what the server sent.
    if (std::getenv("KESTOVA_FUZZ_DUMP") != nullptr)
        std::fwrite(stream.output().data(), 1, stream.output().size(), stderr);
    if (!done) broken("the connection task never finished", input);
    check_replies(input, stream.output());
    return 0;
}
