#pragma once

struct bio_st;

namespace skerro::storage {

// What the socket BIO reads from and writes to, and how.
struct SocketBioState {
    int fd = -1;
    // True while a look at the socket must not wait: a read finding nothing says "retry".
    bool dontWait = false;
    // errno of the last read or write that failed, for the error text.
    int lastError = 0;
};

// A BIO over the connected stream socket of `state`, which must outlive it. Unlike OpenSSL's own
// socket BIO it writes with MSG_NOSIGNAL, so that a peer that went away is an error and not a
// SIGPIPE for the process, and it can look at the socket without waiting. Interrupted calls are
// made again; nothing is closed when the BIO goes.
bio_st* NewSocketBio(SocketBioState* state);

}  // namespace skerro::storage
