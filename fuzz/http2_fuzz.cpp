// HTTP/2 input through the server's nghttp2 session: the connection preface,
// then arbitrary bytes, into serve_http2 with the control interface's
// application (its routes, kept fields and budget), on several connections
// at once on one context sharing one small budget. It must never crash,
// leave a task waiting forever (the leak check at exit sees its frame), send
// anything but whole HTTP/2 frames that start with the server's SETTINGS, or
// leave a byte counted once every connection has ended.

#include "fuzz/connections.h"
#include "fuzz/control_handlers.h"
#include "http/h2.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view Preface(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN);

[[noreturn]] void broken(const char* what, std::string_view detail) {
    std::fprintf(stderr, "invariant broken: %s (%zu bytes of output)\n", what, detail.size());
    std::abort();
}

std::size_t be(std::string_view bytes) {
    std::size_t value = 0;
    for (const char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
    return value;
}

// Frame headers: 24-bit length, type, flags, 31-bit stream id.
void check_frames(const std::string& output) {
    if (output.empty()) return;
    if (output.size() < 9 || output[3] != 0x04 || be(std::string_view(output).substr(5, 4)) != 0)
        broken("the output does not open with a SETTINGS frame", output);
    std::size_t at = 0;
    while (at < output.size()) {
        if (output.size() - at < 9) broken("a partial frame header", output);
        const std::size_t length = be(std::string_view(output).substr(at, 3));
        // The server never announces frames beyond the default maximum size.
        if (length > 16'384) broken("a frame above 16384 bytes", output);
        if (output.size() - at - 9 < length) broken("a partial frame", output);
        at += 9 + length;
    }
}

// As the listener does: the preface is read before the protocol is chosen
// and handed over as already read. A function, not a lambda: the coroutine
// outlives the loop that starts it.
asio::awaitable<void> serve(http::ByteStream& stream, const http::Application& application) {
    std::string opening;
    std::array<char, 24> chunk;
    while (opening.size() < Preface.size()) {
        const std::size_t n = co_await stream.read_some(std::span<char>(chunk.data(), Preface.size() - opening.size()));
        opening.append(chunk.data(), n);
    }
    co_await http::serve_http2(stream, application, opening);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(Preface);
    input.append(reinterpret_cast<const char*>(data), size);
    const http::Application application = fuzz::control_application();
    fuzz::Connections connections;
    fuzz::serve_input(connections, input, size, application, serve);
    // Running one input by hand with this set shows what the server sent.
    if (std::getenv("KESTOVA_FUZZ_DUMP") != nullptr)
        std::fwrite(connections.streams[0]->output().data(), 1, connections.streams[0]->output().size(), stderr);
    if (connections.finished != fuzz::FuzzConnections) broken("a connection task never finished", input);
    if (application.budget->used() != 0) broken("the budget holds bytes after every connection ended", input);
    for (const std::string* output : connections.outputs()) check_frames(*output);
    return 0;
}
