#pragma once
// What a server serves: the handler, and what the HTTP layer needs to know
// of it to hold no more for each request than the handler uses.

#include "http/memory_budget.h"
#include "http/message.h"

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct Application {
    Application() = default;
    // A bare handler reads every field.
    template <class H>
    requires std::convertible_to<H, Handler> Application(H h)
        : handler(std::move(h)) {}  // NOLINT(google-explicit-constructor): a handler is an application
    Application(Handler h, std::vector<std::string> read)
        : handler(std::move(h)), fields_read(std::make_shared<const std::vector<std::string>>(std::move(read))) {}

    Handler handler;
    // The lower-case names of the request header fields the handler reads;
    // null means every field. The others still count toward the limits of a
    // request head, but the layer keeps nothing of them. Shared: every
    // connection has a copy of the application.
    std::shared_ptr<const std::vector<std::string>> fields_read;
    // What the connections hold for their clients, shared by all of them;
    // null for no limit.
    std::shared_ptr<MemoryBudget> budget;

    // Whether a field of this lower-case name is kept for the handler; the
    // layer keeps those it reads itself (expect) whatever the handler reads.
    bool keeps(std::string_view lower_name) const;
};

// No kept field name is longer: a longer name is told apart from every
// wanted one by its length, and the rest of it need not be kept either.
inline constexpr std::size_t MaxKeptFieldName = 64;

}  // namespace http
