#include "storage/socket_bio.h"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <cerrno>

namespace skerro::storage {
namespace {

SocketBioState* stateOf(BIO* bio) { return static_cast<SocketBioState*>(BIO_get_data(bio)); }

// The outcome of send(2) or recv(2) as a BIO gives it: a count, or -1 with the retry flag set
// when a look without waiting found nothing (on a socket with a timeout, nothing within it is a
// failure).
int finish(BIO* bio, ssize_t n, bool reading) {
    SocketBioState* state = stateOf(bio);
    if (n >= 0) return static_cast<int>(n);
    state->lastError = errno;
    if (state->dontWait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        reading ? BIO_set_retry_read(bio) : BIO_set_retry_write(bio);
    }
    return -1;
}

int socketWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    SocketBioState* state = stateOf(bio);
    const int flags = MSG_NOSIGNAL | (state->dontWait ? MSG_DONTWAIT : 0);
    ssize_t n;
    do {
        n = ::send(state->fd, data, static_cast<std::size_t>(size), flags);
    } while (n < 0 && errno == EINTR);
    return finish(bio, n, false);
}

int socketRead(BIO* bio, char* into, int size) {
    BIO_clear_retry_flags(bio);
    SocketBioState* state = stateOf(bio);
    const int flags = state->dontWait ? MSG_DONTWAIT : 0;
    ssize_t n;
    do {
        n = ::recv(state->fd, into, static_cast<std::size_t>(size), flags);
    } while (n < 0 && errno == EINTR);
    return finish(bio, n, true);
}

long socketControl(BIO*, int command, long, void*) {
    // OpenSSL flushes after each record it writes; send(2) has nothing buffered.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int socketCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* makeMethod() {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "skerro socket");
    BIO_meth_set_write(method, socketWrite);
    BIO_meth_set_read(method, socketRead);
    BIO_meth_set_ctrl(method, socketControl);
    BIO_meth_set_create(method, socketCreate);
    return method;
}

}  // namespace

BIO* NewSocketBio(SocketBioState* state) {
    // Made once, kept for the life of the process.
    static BIO_METHOD* const method = makeMethod();
    BIO* bio = BIO_new(method);
    if (bio != nullptr) BIO_set_data(bio, state);
    return bio;
}

}  // namespace skerro::storage
