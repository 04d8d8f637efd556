#include "storage/secret_mask.h"

#include <gtest/gtest.h>

namespace skerro::storage {
namespace {

TEST(SecretMaskTest, HidesTheSecretWholeAndEveryQuotedBeginningOfIt) {
    const std::string longSecret = "0123456789abcdefghij" + std::string(150, 'x') + "-end";
    struct Case {
        std::string secret;
        std::string text;
        std::string hidden;
    };
    const std::vector<Case> cases = {
        {"", "ERR 'anything'", "ERR 'anything'"},
        {"hunter2-pw", "ERR near 'hunter2-pw' in HELLO", "ERR near '(hidden)' in HELLO"},
        {"pw", "pw", "(hidden)"},
        {"a", "WRONGPASS invalid username-password pair",
         "WRONGPASS invalid username-password pair"},
        // Quoted, cut where the server stops quoting.
        {longSecret,
         "ERR unknown command 'AUTH', with args beginning with: '" + longSecret.substr(0, 128) +
             "' ",
         "ERR unknown command 'AUTH', with args beginning with: '(hidden)' "},
        {longSecret,
         "ERR unknown command 'HELLO', with args beginning with: '3' 'AUTH' 'default' '" +
             longSecret.substr(0, 107) + "' ",
         "ERR unknown command 'HELLO', with args beginning with: '3' 'AUTH' 'default' "
         "'(hidden)' "},
        {"hunter2-secret", "ERR near \"hunter2-s\"", "ERR near \"(hidden)\""},
        {"hunter2-secret", "ERR near `hunt`", "ERR near `(hidden)`"},
        // A cut where the server's whole answer ends.
        {"hunter2-secret", "ERR near 'hunter2-se", "ERR near '(hidden)"},
        // A beginning too short to hide, a run that goes on past the secret's beginning, and
        // one that is not at the beginning.
        {"hunter2-secret", "ERR near 'hun'", "ERR near 'hun'"},
        {"hunter2-secret", "ERR 'hunter2-other'", "ERR 'hunter2-other'"},
        {"hunter2-secret", "ERR 'secret'", "ERR 'secret'"},
        {"hunter2-secret", "ERR hunter2-se", "ERR hunter2-se"},
        // A secret holding a quote: the run ends at the quote that closes it.
        {"it's-a-secret", "ERR 'it's-a-sec' 'x'", "ERR '(hidden)' 'x'"},
        {"it's-a-secret", "ERR 'it's' 'x'", "ERR '(hidden)' 'x'"},
        {"ab'cd-secret", "ERR 'ab'cd-se'", "ERR '(hidden)'"},
        {"say-it's-secret", "ERR 'say-it' 'say-it's-secret'", "ERR '(hidden)' '(hidden)'"},
        // Line breaks, as they stand and as a server that turns them into spaces quotes them.
        {"two\r\nlines-pw", "ERR 'two  lines-pw'", "ERR '(hidden)'"},
        {"two\r\nlines-pw", "ERR 'two\r\nlines-pw'", "ERR '(hidden)'"},
        {"two\nlines-pw", "ERR two lines-pw refused", "ERR (hidden) refused"},
        {"two\r\nlines-pw", "ERR 'two  li'", "ERR '(hidden)'"},
        {"two lines-pw", "ERR 'two\nlines-pw'", "ERR 'two\nlines-pw'"},
    };
    for (const auto& [secret, text, hidden] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(WithoutSecret(text, secret), hidden);
    }
}

}  // namespace
}  // namespace skerro::storage
