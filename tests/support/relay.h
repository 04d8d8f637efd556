#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace skerro::testing {

// A TCP relay from a free loopback port to a server on loopback, for putting distance and faults
// between a client and the server. Each direction's bytes are held `delay` before they go on, so
// a round trip through the relay takes twice that more. Connections can be cut, new ones
// refused, and the flow stalled, at any moment; and one connection can be held at the moment
// its client sends given bytes, while the others go on:
//
//     relay.HoldAt("EXEC");                      // the next connection that sends EXEC
//     ASSERT_TRUE(relay.WaitHeld(10s));          // ... now holds them, before the server
//     ... act while the command is in flight ...
//     relay.ReleaseHeld(Relay::Release::kCut);   // the server never sees it
class Relay {
public:
    struct Options {
        std::chrono::microseconds delay{};  // per direction
    };
    // What a held connection does when it is let go.
    enum class Release {
        kCut,            // it ends; the bytes held never reach the server
        kDeliver,        // the bytes held go on, and so does the connection
        kLoseTheAnswer,  // the bytes held go on; the connection ends as the server answers
        // The bytes held go on; the server's answer never reaches the client, and the connection
        // stays open until one side ends it: the moment between a server's applying a command
        // and its answer's arrival, made to last.
        kSwallowTheAnswer,
        // As kLoseTheAnswer; then the bytes the client sent from the held ones on are sent again
        // to the server on a connection of their own, as a network that duplicates a request.
        kDuplicate,
    };

    // Starts listening; throws std::runtime_error when it cannot.
    Relay(int targetPort, Options options);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int Port() const { return port_; }
    std::string Address() const;  // "127.0.0.1:PORT"

    // Ends every relayed connection now, on both sides, bytes held lost; but those whose
    // client sent `sparing` among its first kilobyte go on (a subscription, say).
    void CutAll(std::string_view sparing = {});
    // While refusing, a new connection is closed as soon as it is accepted.
    void Refuse(bool refuse);
    // While stalled, no byte goes on in either direction; held bytes go once it ends.
    void Stall(bool stall);
    // Connections relayed so far.
    std::size_t Accepted() const;

    // The next connection whose client sends `pattern` (also across two reads) holds the bytes
    // that complete it, and what follows them, until ReleaseHeld. Once only.
    void HoldAt(std::string pattern);
    // Waits until a connection holds; false after `timeout`.
    bool WaitHeld(std::chrono::milliseconds timeout);
    // Lets the held connection go, if one holds and was not cut meanwhile.
    void ReleaseHeld(Release release);
    // Waits until the server has answered the bytes held, let go with kLoseTheAnswer,
    // kSwallowTheAnswer or kDuplicate (and, with kDuplicate, their copy too); false after
    // `timeout`.
    bool WaitAnswered(std::chrono::milliseconds timeout);

private:
    class Link;

    void acceptLoop();
    // Whether `link`, about to pass `bytes` on after `passed`, is the one to hold; a link that
    // is becomes the held one.
    bool holds(Link& link, std::string_view passed, std::string_view bytes);
    // Told by the link let go last that the server answered what it held.
    void answered();

    const int targetPort_;
    const Options options_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stall_ = false;
    mutable std::mutex lock_;
    bool refuse_ = false;
    bool stopped_ = false;
    std::size_t accepted_ = 0;
    std::optional<std::string> holdPattern_;  // armed while set
    Link* held_ = nullptr;
    bool answered_ = false;  // since the last HoldAt
    std::condition_variable heldChanged_;
    std::list<std::unique_ptr<Link>> links_;
    std::thread acceptor_;
};

}  // namespace skerro::testing
