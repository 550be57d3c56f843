#pragma once
// The state of one HTTP/1 connection, shared by its parts: the parser's
// callbacks (h1_parse.cpp), the writing of replies (h1_write.cpp) and the
// connection's states (h1.cpp).

#include "http/application.h"
#include "http/byte_stream.h"
#include "http/counted.h"
#include "http/memory_budget.h"
#include "http/wake_signal.h"

#include <llhttp.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace http::h1 {

// What the posts from other threads reach, kept alive by them: they may
// come after the connection's task has ended.
struct Reach {
    explicit Reach(ByteStream& s) : stream(&s) {}
    ByteStream* stream;
    bool closed = false;  // closed by the budget: the connection ends
    WakeSignal room;      // the budget's waiter was woken
    RequestLife life;     // the current request's
};

// What one request holds, each kind in the buffer that holds it, all charged
// to the request's account. The budget ends the request by closing the
// connection.
struct Exchange {
    Exchange(BudgetShare& share, BudgetAccount::End end, void* owner) : account(share, end, owner) {}
    // Over with its reply sent, or with its connection: either way no other
    // reply can reach its client.
    ~Exchange() { life.mark_gone(); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    BudgetAccount account;
    Counted<Request> request{account, Held::Fields};
    RequestLife life = request->life;
    Counted<std::string> value{account, Held::Fields};  // of the kept field being parsed
    Counted<std::string> body{account, Held::Body};
    Counted<Reply> reply{account, Held::Reply};
    Counted<std::string> out{account, Held::Reply};  // the reply being written: head and own body, one write
};

enum class Step { Paused, NeedMore, Failed };

struct Connection {
    Connection(ByteStream& s, const Application& a, asio::any_io_executor connection_strand,
               std::shared_ptr<BudgetSeat> connection_seat);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ByteStream& stream;
    const Application& application;
    const asio::any_io_executor strand;
    const std::shared_ptr<Reach> reach;
    const std::shared_ptr<BudgetSeat> seat;  // null when the connection is not priced
    BudgetShare share;
    BudgetWaiter waiter;
    std::optional<Exchange> exchange;  // the current request's

    llhttp_t parser{};
    std::vector<char> buffer;
    std::size_t begin = 0;  // first byte llhttp has not consumed
    std::size_t end = 0;

    // The message being parsed. Of a field name no more is kept than tells
    // it from every kept one: it is the connection's, not the request's.
    std::string field;
    const FieldRule* rule = nullptr;  // of the field whose value is being parsed, when it is collected
    std::size_t fields = 0;
    std::size_t hosts = 0;
    std::size_t head_bytes = 0;
    bool cr_open = false;  // the last head byte parsed was a CR
    int refusal = 0;       // status of the layer's own reply when a head limit is hit
    bool headers_done = false;
    bool message_done = false;

    // Whether body bytes go into the exchange's body (up to body_limit) or nowhere.
    bool collect_body = false;
    std::size_t body_limit = 0;
    bool body_over_limit = false;

    Exchange& ex() { return *exchange; }
    // A new exchange, and the parser's state for a new message.
    void start_message();
    // Runs llhttp over at most `max` buffered bytes.
    Step execute(std::size_t max);
    // Reads at most `most` more bytes behind the unconsumed ones; false at
    // the end of the stream.
    asio::awaitable<bool> fill(std::size_t most);
};

// Readies the parser with the connection's callbacks.
void start_parser(Connection& c);

// Writes `reply` (its body only `with_body`); `closing` says that the
// connection ends with it. False when the transport failed.
asio::awaitable<bool> send_reply(Connection& c, Reply reply, bool with_body, bool closing = false);

}  // namespace http::h1
