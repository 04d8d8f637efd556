/*
 * Keeps a locked list of open sockets; an Entry erases its own element through an iterator, which
 * std::list keeps valid while others come and go.
 */
#include "storage/open_sockets.h"

#include <sys/socket.h>

namespace skerro::storage {

OpenSockets::Entry::~Entry() {
    std::lock_guard guard(shared_->lock);
    shared_->sockets.erase(at_);
}

bool OpenSockets::Entry::Ended() const {
    std::lock_guard guard(shared_->lock);
    return at_->ended;
}

std::unique_ptr<OpenSockets::Entry> OpenSockets::Add(int fd, std::string address) {
    std::lock_guard guard(shared_->lock);
    auto at = shared_->sockets.insert(shared_->sockets.end(), Socket{fd, std::move(address)});
    return std::make_unique<Entry>(shared_, at);
}

void OpenSockets::EndAllBut(std::string_view address) {
    std::lock_guard guard(shared_->lock);
    for (Socket& socket : shared_->sockets) {
        if (socket.address == address || socket.ended) continue;
        // Set before the shutdown and under the lock that Ended takes, so a reader woken by it
        // finds the flag set.
        socket.ended = true;
        ::shutdown(socket.fd, SHUT_RDWR);
    }
}

}  // namespace skerro::storage
