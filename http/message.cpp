#include "http/message.h"

namespace http {

const std::string* Request::header(std::string_view lower_name) const {
    for (const Header& h : headers) {
        if (h.name == lower_name) return &h.value;
    }
    return nullptr;
}

std::size_t Reply::body_size() const {
    std::size_t size = body.size();
    for (const SharedText& text : shared_body) size += text->size();
    return size;
}

}  // namespace http
