#include "storage/tls_error.h"
#include "common/system_error.h"

#include <openssl/err.h>

#include <cstring>

namespace skerro::storage {

std::string TakeOpenSslReason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    // A failed system call stands in the queue with its errno as the reason.
    if (ERR_SYSTEM_ERROR(code)) return SystemErrorText(static_cast<int>(ERR_GET_REASON(code)));
    if (const char* reason = ERR_reason_error_string(code)) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

}  // namespace skerro::storage
