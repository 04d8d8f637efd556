#include "common/system_error.h"

#include <cstring>

namespace skerro {

std::string SystemErrorText(int error) {
    char text[128];
    // The GNU form: returns the text, in `text` or in a static string of its own.
    return strerror_r(error, text, sizeof(text));
}

}  // namespace skerro
