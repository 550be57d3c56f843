#include "http/counted.h"

namespace http {

namespace {

// What a string holds within itself (short string optimisation) costs no
// heap; past it, the buffer holds its capacity and a terminator.
const std::size_t LocalCapacity = std::string().capacity();

// A shared text is one allocation: the string, its reference counts, its bytes.
constexpr std::size_t SharedRecord = sizeof(std::string) + 2 * sizeof(long);

}  // namespace

std::size_t heap_bytes(const std::string& text) {
    return text.capacity() > LocalCapacity ? text.capacity() + 1 : 0;
}

std::size_t heap_bytes(const std::vector<Header>& headers) {
    std::size_t n = headers.capacity() * sizeof(Header);
    for (const Header& h : headers) n += heap_bytes(h.name) + heap_bytes(h.value);
    return n;
}

std::size_t heap_bytes(const std::vector<SharedText>& texts) {
    std::size_t n = texts.capacity() * sizeof(SharedText);
    for (const SharedText& text : texts) {
        if (text) n += SharedRecord + heap_bytes(*text);
    }
    return n;
}

std::size_t heap_bytes(const Request& request) {
    return heap_bytes(request.method) + heap_bytes(request.target) + heap_bytes(request.headers) +
           (request.authority ? heap_bytes(*request.authority) : 0);
}

std::size_t heap_bytes(const Reply& reply) {
    return heap_bytes(reply.headers) + heap_bytes(reply.body) + heap_bytes(reply.shared_body);
}

}  // namespace http
