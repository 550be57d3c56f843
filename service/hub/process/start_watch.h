#pragma once
// When the work of one start gives up before it is done: its client has
// gone, so nobody would read the outcome, or its file has taken longer than
// StartDeadline to open and hash, so that one client's target cannot hold a
// thread of the start queue for everyone.

#include <chrono>
#include <functional>
#include <utility>

namespace service::hub::process {

// Ten seconds. The allowed program must be read in full, and SHA-256 runs
// at about 250 MB/s here (docs/benchmarks.md): ten seconds cover images of
// more than 2 GB, or 1 GB from a disk that reads 100 MB/s, far beyond any
// program one would allow. Longer only lets a target that stalls (a huge
// sparse file, a file whose owner keeps an open waiting) hold its thread
// longer; the other thread of the queue serves meanwhile.
inline constexpr std::chrono::seconds StartDeadline{10};

class StartWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Never gives up (adoption, the tests that call the hub directly).
    StartWatch() = default;
    StartWatch(std::function<bool()> client_gone, Clock::time_point deadline)
        : client_gone_(std::move(client_gone)), deadline_(deadline) {}

    // The watch of a start that begins now.
    static StartWatch from_now(std::function<bool()> client_gone) {
        return StartWatch(std::move(client_gone), Clock::now() + StartDeadline);
    }

    bool client_gone() const { return client_gone_ && client_gone_(); }
    // False for a watch that never gives up, which needs no watching.
    bool can_give_up() const { return client_gone_ || deadline_ != Clock::time_point::max(); }
    // True once the work is to stop: its client has gone, or its time is up.
    bool given_up() const { return client_gone() || Clock::now() >= deadline_; }

private:
    std::function<bool()> client_gone_;
    Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace service::hub::process
