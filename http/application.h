#pragma once
// What a server serves: the handler, and what the HTTP layer needs to know
// of it to hold no more for each request than the handler uses.

#include "http/memory_budget.h"
#include "http/message.h"

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// A request header field the handler reads, and what of its occurrences it
// needs: so that what a request holds need not grow with its header list,
// however many times the list repeats the field.
struct FieldRule {
    enum class Keep {
        // The handler reads the first occurrence (Request::header).
        First,
        // The handler turns the request away when `accepts` rejects any
        // occurrence: the first occurrence it rejects is kept, else the
        // first. A handler that reads every occurrence with that test sees
        // the same verdict, and the same first rejected value.
        FirstRejected,
        // Every occurrence, in order: what the request holds grows with its
        // header list (counted like the rest, but not small).
        Every,
    };

    std::string name;  // lower case
    Keep keep = Keep::First;
    std::function<bool(std::string_view value)> accepts = nullptr;  // for FirstRejected
};

struct Application {
    Application() = default;
    // A bare handler reads every field, every occurrence.
    template <class H>
    requires std::convertible_to<H, Handler> Application(H h)
        : handler(std::move(h)) {}  // NOLINT(google-explicit-constructor): a handler is an application
    // A handler that reads every occurrence of the fields named.
    Application(Handler h, const std::vector<std::string>& read);
    Application(Handler h, std::vector<FieldRule> read)
        : handler(std::move(h)), fields_read(std::make_shared<const std::vector<FieldRule>>(std::move(read))) {}

    Handler handler;
    // The request header fields the handler reads; null means every field.
    // The others still count toward the limits of a request head, but the
    // layer keeps nothing of them. Shared: every connection has a copy of
    // the application.
    std::shared_ptr<const std::vector<FieldRule>> fields_read;
    // What the connections hold for their clients, shared by all of them;
    // null for no limit.
    std::shared_ptr<MemoryBudget> budget;

    // How a field of this lower-case name is kept for the handler; null when
    // it is not. The layer keeps the first `expect`, which it reads itself,
    // whatever the handler reads.
    const FieldRule* kept_as(std::string_view lower_name) const;
};

// Whether another occurrence of a field could change what is kept of it:
// not once the first is kept (First) or a rejected one is (FirstRejected),
// so that its value need not even be collected.
bool wants_field(const std::vector<Header>& kept, const FieldRule& rule, std::string_view name);
// Adds one occurrence of a field to the kept ones, as its rule says.
void keep_field(std::vector<Header>& kept, const FieldRule& rule, std::string_view name, std::string_view value);

// No kept field name is longer: a longer name is told apart from every
// wanted one by its length, and the rest of it need not be kept either.
inline constexpr std::size_t MaxKeptFieldName = 64;

}  // namespace http
