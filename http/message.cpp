#include "http/message.h"

#include "http/application.h"

#include <algorithm>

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

bool Application::keeps(std::string_view lower_name) const {
    if (!fields_read || lower_name == "expect") return true;
    return std::find(fields_read->begin(), fields_read->end(), lower_name) != fields_read->end();
}

}  // namespace http
