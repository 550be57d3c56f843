#include "service/hub/process/capture_text.h"

#include "utf8/utf8.h"

namespace service::hub::process {
namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD";

// A lead byte of a sequence of two to four bytes: one byte that may yet
// become a well-formed sequence when more bytes follow.
bool is_lead(unsigned char b) { return b >= 0xC2 && b <= 0xF4; }

// Appends `bytes` to `out` as utf8_lossy does. With `more` (the stream goes
// on), a sequence cut off by the end of `bytes` is left: the result is the
// count of bytes taken, the rest to come again with what follows.
std::size_t append_lossy(std::string& out, std::string_view bytes, bool more) {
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
            const bool cut_off = i + sequence.length == bytes.size() && (sequence.length > 1 || is_lead(b));
            if (more && cut_off) return i;
            out.append(Replacement);
        }
        i += sequence.length;
    }
    return i;
}

void take(LineAssembly& line, std::string_view bytes, bool more) {
    std::string_view rest = bytes;
    std::string joined;
    if (!line.undecided.empty()) {
        joined = line.undecided + std::string(bytes);
        rest = joined;
    }
    const std::size_t taken = append_lossy(line.text, rest, more);
    line.undecided.assign(rest.substr(taken));
}

// The end of the first piece of `text` (valid UTF-8, longer than the
// limit): as many bytes as the limit allows, backed up to the start of a
// character.
std::size_t piece_end(std::string_view text) {
    std::size_t end = LogEntryLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

// Cuts a whole line into entries.
void cut_whole(std::string_view text, std::vector<std::string>& entries) {
    while (text.size() > LogEntryLimit) {
        const std::size_t end = piece_end(text);
        entries.emplace_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    entries.emplace_back(text);
}

// Cuts the first pieces off a line that goes on. A piece ends where the
// whole line's piece would: not before a lone final carriage return, which a
// line feed may yet strip.
void cut_pieces(LineAssembly& line, std::vector<std::string>& entries) {
    std::size_t begin = 0;
    while (line.text.size() - begin > LogEntryLimit) {
        const std::string_view rest = std::string_view(line.text).substr(begin);
        const std::size_t end = piece_end(rest);
        if (line.undecided.empty() && rest.substr(end) == "\r") break;
        entries.emplace_back(rest.substr(0, end));
        begin += end;
    }
    line.text.erase(0, begin);
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_lossy(out, bytes, false);
    return out;
}

std::string_view strip_line_end(std::string_view line) {
    if (line.empty() || line.back() != '\n') return line;
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

void assemble(LineAssembly& line, std::string_view bytes, std::vector<std::string>& entries) {
    while (!bytes.empty()) {
        const std::size_t feed = bytes.find('\n');
        const bool ends_line = feed != std::string_view::npos;
        const std::string_view part = bytes.substr(0, ends_line ? feed + 1 : bytes.size());
        bytes.remove_prefix(part.size());
        take(line, part, !ends_line);
        if (ends_line) {
            cut_whole(strip_line_end(line.text), entries);
            line.text.clear();
        } else {
            cut_pieces(line, entries);
        }
    }
}

void finish(LineAssembly& line, std::vector<std::string>& entries) {
    take(line, "", false);
    if (!line.text.empty()) cut_whole(line.text, entries);
    line = {};
}

}  // namespace service::hub::process
