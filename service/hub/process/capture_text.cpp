#include "service/hub/process/capture_text.h"

#include "utf8/utf8.h"

#include <cstddef>

namespace hub {
namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD";

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const utf8::Sequence sequence = utf8::front(bytes.substr(i));
        if (sequence.well_formed) {
            out.append(bytes.substr(i, sequence.length));
        } else {
            out.append(Replacement);
        }
        i += sequence.length;
    }
    return out;
}

std::string_view strip_line_end(std::string_view line) {
    if (line.empty() || line.back() != '\n') return line;
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace hub
