/*
 * Gives tests an application whose replies and journal entries show what the HTTP layer passed to
 * it. The handler picks its case from the request's path; some cases also record an entry, which a
 * test thread can await with Journal::wait_for before it goes on, for instance to open the gate.
 * Journal and gate are captured by reference and each guarded by its own mutex, so both must
 * outlive the handler. The budget helpers size a memory budget and poll how much of it is held.
 */
#include "http/test/test_app.h"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <thread>

namespace http::test {

void Journal::record(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
    changed.notify_all();
}

std::string Journal::wait_for(const std::string& prefix) {
    // Long enough for any handler under Wine on a loaded machine; a handler
    // that never comes fails the test here rather than at CTest's time-out.
    constexpr std::chrono::seconds Limit{20};
    std::unique_lock lock(mutex);
    // Points into entries, which a later push_back may reallocate; it stays valid because the lock
    // is held from the match until the return has copied the string.
    const std::string* found = nullptr;
    const auto there = [&] {
        for (const std::string& e : entries) {
            if (e.rfind(prefix, 0) == 0) {
                found = &e;
                return true;
            }
        }
        return false;
    };
    // The predicate runs before the first sleep, so an entry recorded earlier is found at once.
    // Entries are not consumed: asking again for the same prefix gives the same, oldest match.
    if (changed.wait_for(lock, Limit, there)) return *found;
    ADD_FAILURE() << "no journal entry starting with \"" << prefix << "\" within " << Limit.count() << " s";
    return {};
}

void Gate::open() {
    std::lock_guard lock(mutex);
    // Nothing here sets it back, so a wait that begins after the opening passes straight through.
    is_open = true;
    changed.notify_all();
}

void Gate::wait() {
    // A test that never opens the gate fails on its own; the handler then
    // goes on after the deadline, so that the server can still shut down.
    constexpr std::chrono::seconds Limit{20};
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, Limit, [this] { return is_open; })) {
        ADD_FAILURE() << "the gate was not opened within " << Limit.count() << " s";
    }
}

namespace {

std::string describe(const BodyResult& result) {
    if (const auto* body = std::get_if<std::string>(&result)) return "body:" + *body;
    if (const auto* large = std::get_if<BodyTooLarge>(&result)) return "too large:" + std::to_string(large->limit);
    return "failed:" + std::get<BodyFailed>(result).description;
}

}  // namespace

Application test_handler(Journal& journal, Gate& gate) {
    // Joined when the handler goes, after the server's threads have stopped;
    // the fixtures open the gate before that.
    auto blocking = std::make_shared<asio::thread_pool>(4);
    Handler handler = [&journal, &gate, blocking](const Request& request, RequestBody& body) -> asio::awaitable<Reply> {
        Reply reply;
        reply.headers.push_back({"Content-Type", "text/plain"});
        // The query is cut off before matching: "/read?a=1" gives "/read". Without a '?', find
        // returns npos and substr keeps the whole target.
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (request.method == "POST" && path == "/read") {
            std::size_t limit = 1024 * 1024;
            if (const std::string* l = request.header("x-limit")) limit = std::stoul(*l);
            reply.body = describe(co_await body.read_all(limit));
            journal.record(reply.body);
        } else if (path == "/where") {
            const std::string* host = request.header("host");
            reply.body = "authority " + request.authority.value_or("<none>") + " host " + (host ? *host : "<none>");
        } else if (path == "/block" || path == "/read-then-block") {
            if (path == "/read-then-block") co_await body.read_all(1024);
            journal.record("blocked");
            auto wait = [](Gate& g) -> asio::awaitable<void> {
                g.wait();
                co_return;
            };
            // Named, not a temporary of the co_await expression (GCC 12).
            asio::awaitable<void> waiting = wait(gate);
            // The coroutine is suspended while a pool thread blocks in the gate. With four
            // threads, a fifth blocked request queues until one is free.
            co_await asio::co_spawn(*blocking, std::move(waiting), asio::use_awaitable);
            reply.body = "unblocked";
        } else {
            reply.body = request.method + " " + request.target;
            for (const Header& h : request.headers) {
                if (h.name == "x-echo") reply.body += "\n" + h.value;
            }
        }
        co_return reply;
    };
    return Application(std::move(handler), {"x-echo", "x-limit", "host"});
}

bool is_imf_fixdate(const std::string& text) {
    static const std::regex form(
        R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
    return std::regex_match(text, form);
}

std::shared_ptr<MemoryBudget> budget_with_seats(std::size_t bytes, std::size_t connections) {
    // With 32768 bytes and 2 connections the limit is 32768 + 2 * ConnectionStateCost.
    return std::make_shared<MemoryBudget>(bytes + connections * ConnectionStateCost);
}

bool budget_reaches(const MemoryBudget& budget, std::size_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + test_kit::ReadLimit;
    while (budget.used() < bytes) {
        // Checked after used() was found short, so a level reached during the last sleep still
        // counts as success.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace http::test
