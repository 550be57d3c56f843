/*
 * Selects which header fields are kept, finds them again and sizes replies. An Application turns
 * its names into rules; kept_as picks a field's rule, wants_field tells whether another occurrence
 * can still matter, and keep_field stores it. Names are compared byte for byte, so both sides must
 * share one case.
 */
#include "http/message.h"

#include "http/application.h"

#include <algorithm>
#include <utility>

namespace http {

// Returns the first match as a pointer into headers, which changing that vector can invalidate.
const std::string* Request::header(std::string_view lower_name) const {
    for (const Header& h : headers) {
        if (h.name == lower_name) return &h.value;
    }
    return nullptr;
}

std::size_t Reply::body_size() const {
    std::size_t size = body.size();
    // Shared texts count at full length; none may be null.
    for (const SharedText& text : shared_body) size += text->size();
    return size;
}

Application::Application(Handler h, const std::vector<std::string>& read) : handler(std::move(h)) {
    std::vector<FieldRule> rules;
    rules.reserve(read.size());
    for (const std::string& name : read) rules.push_back(FieldRule{name, FieldRule::Keep::Every});
    fields_read = std::make_shared<const std::vector<FieldRule>>(std::move(rules));
}

const FieldRule* Application::kept_as(std::string_view lower_name) const {
    static const FieldRule every{"", FieldRule::Keep::Every};
    static const FieldRule expect{"expect", FieldRule::Keep::First};
    if (!fields_read) return &every;
    for (const FieldRule& rule : *fields_read) {
        if (rule.name == lower_name) return &rule;
    }
    // Reached only when no listed rule matched, so a listed expect overrides this fallback.
    return lower_name == expect.name ? &expect : nullptr;
}

bool wants_field(const std::vector<Header>& kept, const FieldRule& rule, std::string_view name) {
    if (rule.keep == FieldRule::Keep::Every) return true;
    auto first = std::find_if(kept.begin(), kept.end(), [name](const Header& h) { return h.name == name; });
    return first == kept.end() || (rule.keep == FieldRule::Keep::FirstRejected && rule.accepts(first->value));
}

void keep_field(std::vector<Header>& kept, const FieldRule& rule, std::string_view name, std::string_view value) {
    if (rule.keep != FieldRule::Keep::Every) {
        auto first = std::find_if(kept.begin(), kept.end(), [name](const Header& h) { return h.name == name; });
        // Under FirstRejected, values accepted, rejected, accepted leave one entry with the
        // rejected value, which nothing later replaces.
        if (first != kept.end()) {
            // Only a rejected occurrence after accepted ones changes the verdict.
            if (rule.keep == FieldRule::Keep::FirstRejected && rule.accepts(first->value) && !rule.accepts(value))
                first->value.assign(value);
            return;
        }
    }
    kept.push_back(Header{std::string(name), std::string(value)});
}

}  // namespace http
