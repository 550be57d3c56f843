#include "http/message.h"

namespace http {

const std::string* Request::header(std::string_view lower_name) const {
    for (const Header& h : headers) {
        if (h.name == lower_name) return &h.value;
    }
    return nullptr;
}

}  // namespace http
