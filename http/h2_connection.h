#pragma once
// The state of one HTTP/2 connection, shared by its parts: the nghttp2
// session and its callbacks (h2_session.cpp), flow control and the budget
// (h2_flow.cpp), the writer (h2_writer.cpp) and the connection's run
// (h2.cpp). Everything here is used on the connection's strand only.

#include "http/application.h"
#include "http/byte_stream.h"
#include "http/counted.h"
#include "http/h2.h"
#include "http/h2_stream_ids.h"
#include "http/memory_budget.h"
#include "http/nghttp2_owned.h"
#include "http/wake_signal.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http::h2 {

// The connection's strand, as an any_io_executor: co_spawn copies and
// converts it a few times per task, and held this way those copies are of
// one type-erased executor, not new wrappers of a strand.
using Strand = asio::any_io_executor;

// SETTINGS_MAX_FRAME_SIZE as announced (the default), and so the largest
// frame the session hands the writer.
inline constexpr std::uint32_t MaxFrameSize = 16'384;

struct Connection;

// One request stream. What it holds for its client is in counted buffers,
// each charged to the stream's account: kept fields until the reply is
// submitted, the body while it arrives and is read, the reply until sent.
struct Stream : std::enable_shared_from_this<Stream> {
    Stream(Connection& c, std::int32_t stream_id);

    std::int32_t id;
    Connection* connection;  // outlives the stream's account: every owner of a stream owns the connection too
    BudgetAccount account;
    Priced state{account, Held::State, StreamStateCost};
    Counted<Request> request{account, Held::Fields};
    // The request's mark, kept here: `request` is reset once the reply is
    // submitted, while work for it may still be under way elsewhere.
    RequestLife life = request->life;
    // Body bytes not yet taken by read_all; not yet released to the peer's
    // stream window.
    Counted<std::string> received{account, Held::Body};
    Counted<std::string> body{account, Held::Body};  // what read_all has taken
    Counted<Reply> reply{account, Held::Reply};
    // The size of the request's header list as RFC 9113 section 6.5.2
    // counts it, kept fields or not: every name and value plus 32 octets each.
    std::uint64_t header_list_size = 0;
    std::optional<std::uint64_t> content_length;
    bool end_stream = false;  // the peer finished its body
    bool closed = false;      // nghttp2 closed the stream
    std::string failure;      // set when the body cannot end any more
    bool discard = false;     // body bytes are dropped as they arrive
    WakeSignal arrived;

    // Where the data source is in the reply's body: the part (0 for
    // `reply.body`, then each shared text) and the offset within it.
    std::size_t reply_part = 0;
    std::size_t reply_offset = 0;
};

struct Connection : std::enable_shared_from_this<Connection> {
    Connection(ByteStream& s, Application a, Strand connection_strand, std::shared_ptr<BudgetSeat> connection_seat);
    // The session goes first, before the streams whose data it points to.
    ~Connection() { session.reset(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // First, so that it goes last: the connection's price is given back
    // once all of its state is freed. Null when the connection is not priced.
    const std::shared_ptr<BudgetSeat> seat;
    ByteStream* stream;  // null once serve_http2 has returned
    Application application;
    Strand strand;
    // Before the streams, whose accounts draw on it.
    BudgetShare share;
    BudgetWaiter waiter;
    OwnedSession session;
    // The open streams, in no order; at most the hundred that the settings
    // allow at once, so a search is short. nghttp2 finds them by identifier.
    std::vector<std::shared_ptr<Stream>> streams;
    // Requests whose head is complete; their handlers start once the input
    // that carried them is through the session, outside nghttp2's callbacks.
    std::vector<std::shared_ptr<Stream>> ready;
    ClientStreamIds client_ids;
    bool closed = false;  // no more input; replies still queued get flushed
    bool writing = false;
    bool write_failed = false;
    bool transport_closed = false;  // nothing more is read
    // Body bytes taken while the connection may not take more, not yet given
    // back to the connection window: the peer may send them again once it may.
    std::size_t window_owed = 0;
    bool waiting = false;  // the waiter waits; a wake is posted or to come
    WakeSignal room;       // the reader waits here while it may not take more, or the output is backed up
    WakeSignal writer_idle;
    std::string out;  // the frames of one write

    // --- flow control and the budget (h2_flow.cpp)
    // With no open stream and nothing to send, a new connection may end
    // this one; called whenever that may have come about: before each read,
    // and when the writer stops.
    void note_if_idle() noexcept;
    // Whether the connection may take more from its client now; when not,
    // the waiter waits and its wake runs room_came() on the strand.
    bool may_go_on();
    void room_came() noexcept;
    // Takes `n` arrived body bytes from the connection window: at once while
    // the connection may take more, else once it may.
    void consume_window(std::size_t n);
    // Lets the peer send more on this stream once the application took or
    // dropped the bytes; the connection window was released on arrival.
    void release(Stream& s, std::size_t n) noexcept;
    // Drops what the stream holds of its body, and what comes later of it.
    void drop_body(Stream& s) noexcept;
    // The budget ends a stream that holds much by a reset.
    void end_stream_for_room(Stream& s) noexcept;

    // --- the writer (h2_writer.cpp)
    // Whether the output waits on the client: frames queued in the session,
    // or a batch the transport has not taken. Until it drains the reader
    // takes nothing more, so a client that never reads cannot make the
    // session queue frames (RST_STREAM, SETTINGS or PING acknowledgements)
    // without end.
    bool output_backed_up() const;
    void kick_writer() noexcept;
    // Ends the transport: what could not be queued can never be sent.
    void give_up() noexcept;
    void close_transport() noexcept;
    void submit_reply(Stream& s, Reply reply, bool handler_failed);
    void end_session() noexcept;
    // Ends a stream whose reply cannot go out.
    void reset(Stream& s) noexcept;

    // --- the session (h2_session.cpp)
    void start_handlers();
    // Every stream still waiting for its body wakes and finds the input
    // over; every request is marked gone, as no reply can reach its client.
    void fail_all(const std::string& why) noexcept;
    // Ends the input and lets go of the transport, however run() ends: the
    // server destroys the transport as soon as serve_http2 returns or
    // throws, and handlers or the write loop that are still at work then
    // find no transport instead of a destroyed one.
    void let_go_of_transport() noexcept;
};

// Opens the server session with the connection's callbacks and settings.
bool open_session(Connection& c);
// Feeds bytes to the session; false when it fails.
bool feed(Connection& c, std::string_view bytes);

// The budget's call that ends a stream (BudgetAccount::End).
void post_stream_end(void* stream);

nghttp2_nv header_entry(std::string_view name, std::string_view value);

}  // namespace http::h2
