#pragma once
// What the HTTP layer hands to an application and takes back from it. The
// same types serve HTTP/1.x and HTTP/2: routes and replies do not depend on
// the protocol.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace http {

struct Header {
    std::string name;  // lower case
    std::string value;
};

// Whether the client that sent a request can still take its reply. The
// layer marks a request gone once its stream is reset, its connection ends,
// or it is ended to make room; work done for the request on another thread
// reads the mark to give up before (or while) it does what no one waits for.
// Copies share one mark.
class RequestLife {
public:
    RequestLife() : gone_(std::make_shared<std::atomic<bool>>(false)) {}
    bool gone() const noexcept { return gone_->load(std::memory_order_acquire); }
    void mark_gone() const noexcept { gone_->store(true, std::memory_order_release); }

private:
    std::shared_ptr<std::atomic<bool>> gone_;
};

struct Request {
    std::string method;           // exactly as sent, e.g. "GET"
    std::string target;           // request target (HTTP/1) or :path (HTTP/2), e.g. "/ping?x=1"
    std::vector<Header> headers;  // the kept ones (Application::fields_read), in arrival order, names in lower case
    // HTTP/2's :authority when the client sent one. An HTTP/1 request names
    // its host in the Host header; the layer lets an HTTP/1.1 request
    // through only with exactly one, an HTTP/1.0 request with at most one.
    std::optional<std::string> authority = std::nullopt;
    RequestLife life = {};

    // The first header with this (lower-case) name, or null.
    const std::string* header(std::string_view lower_name) const;
};

// Text that replies send without copying it: immutable, kept alive by each
// reply that still has it to send.
using SharedText = std::shared_ptr<const std::string>;

struct Reply {
    int status = 200;
    std::vector<Header> headers;  // the application's; the server adds date and content-length
    std::string body;
    // Sent after `body`, in order, as part of the same body. The texts are
    // written from where they are, so many replies can send one text while
    // it is held once.
    std::vector<SharedText> shared_body;

    // The length of the body: `body` and every text of `shared_body`.
    std::size_t body_size() const;
};

// Outcomes of reading a request body in full.
struct BodyTooLarge {
    std::size_t limit;
};
struct BodyFailed {
    std::string description;  // the transport's own words: connection lost, bad chunk, stream reset
};
using BodyResult = std::variant<std::string, BodyTooLarge, BodyFailed>;

class RequestBody {
public:
    virtual ~RequestBody() = default;
    // Reads the whole body into memory, refusing one larger than `limit`
    // bytes without reading it all. The first call sends the interim
    // "100 Continue" when the request asked for it; requests whose body is
    // never read get their final reply without one. Call it at most once.
    virtual asio::awaitable<BodyResult> read_all(std::size_t limit) = 0;
};

// The application: one reply per request. It runs on the connection's
// executor (for HTTP/2, the session's strand) and must not block it: work
// that blocks belongs on an executor of its own, awaited from the handler.
using Handler = std::function<asio::awaitable<Reply>(const Request&, RequestBody&)>;

}  // namespace http
