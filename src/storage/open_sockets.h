#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace skerro::storage {

// The sockets that a connector has open, each with the address it dialled, so that a master
// that moves can have every connection to its old address ended at once: the busy ones, the
// idle ones and those still greeting it. Safe for concurrent use.
class OpenSockets {
    struct Socket {
        int fd;
        std::string address;
        bool ended = false;
    };
    struct Shared {
        std::mutex lock;
        std::list<Socket> sockets;
    };

public:
    // A socket's place in the list, held by its connection. It goes before the socket is
    // closed, so that a descriptor number handed on to another file is never shut down.
    class Entry {
    public:
        Entry(std::shared_ptr<Shared> shared, std::list<Socket>::iterator at)
            : shared_(std::move(shared)), at_(at) {}
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // Whether EndAllBut ended this socket.
        bool Ended() const;

    private:
        std::shared_ptr<Shared> shared_;
        std::list<Socket>::iterator at_;
    };

    // Lists the open socket `fd`, dialled at `address`, for as long as the entry lives.
    std::unique_ptr<Entry> Add(int fd, std::string address);

    // Shuts down (shutdown(2)) every listed socket not dialled at `address`: a read or write
    // waiting on it returns at once, and it is of no further use. The descriptors stay open
    // until their connections go.
    void EndAllBut(std::string_view address);

private:
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace skerro::storage
