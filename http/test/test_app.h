#pragma once
// A small application that shows the tests what the HTTP layer handed it,
// served by the test kit's server and driven by its clients.

#include "http/application.h"
#include "http/test_kit/h2_client.h"
#include "http/test_kit/raw_client.h"
#include "http/test_kit/test_server.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace http::test {

// The kit's server and clients, as the tests here name them.
using test_kit::BodySource;
using test_kit::H2Client;
using test_kit::RawClient;
using test_kit::Response;
using test_kit::StreamResult;
using test_kit::TestServer;

// What the test application saw; lets a test wait for a handler's moment
// without any clock.
struct Journal {
    void record(std::string entry);
    // Blocks until an entry starting with `prefix` is there, and returns it;
    // after a deadline it fails the test and returns an empty string.
    std::string wait_for(const std::string& prefix);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entries;
};

// A gate that handlers of GET /block wait at, blocking a thread of their own,
// for at most a deadline.
struct Gate {
    void open();
    void wait();

    std::mutex mutex;
    std::condition_variable changed;
    bool is_open = false;
};

// GET/HEAD/...: body "<method> <target>" plus one line per x-echo header;
// reply header "Content-Type: text/plain" (mixed case on purpose).
// POST /read: reads the body with the limit in x-limit (default 1 MiB) and
// answers "body:<bytes>", "too large:<limit>" or "failed:<description>",
// each also recorded in the journal.
// /where: "port <local port> authority <:authority> host <Host>", "<none>"
// for a missing one.
// GET /block: records "blocked", waits at the gate, answers "unblocked";
// /read-then-block does the same after reading the body. The wait blocks a
// thread of the handler's own, awaited as a handler must await work that
// blocks, so the connection's executor stays free meanwhile.
// It reads the fields x-echo, x-limit and host only: the layer keeps no
// other, so a test that sends others sees them counted but not kept.
Application test_handler(Journal& journal, Gate& gate);

bool is_imf_fixdate(const std::string& text);

// A budget of `bytes` for what requests hold, with room beside them for the
// seats of `connections` connections (ConnectionStateCost each): a test
// server's connections take their seats before they read.
std::shared_ptr<MemoryBudget> budget_with_seats(std::size_t bytes, std::size_t connections);
// Waits, within a deadline, until the budget holds at least `bytes`.
bool budget_reaches(const MemoryBudget& budget, std::size_t bytes);

}  // namespace http::test
