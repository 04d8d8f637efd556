#include "tests/support/proxy_standin.h"

namespace skerro::standin {

void PrintTo(const InboundUser& user, std::ostream* out) {
    *out << "{email=" << user.email << " level=" << user.level << " id=" << user.id
         << " flow=" << user.flow << " encryption=" << user.encryption << "}";
}

void PrintTo(const RecordedCall& call, std::ostream* out) {
    *out << "{" << call.method << " " << call.request.size() << " bytes, code " << call.code << " "
         << call.message << "}";
}

}  // namespace skerro::standin

namespace skerro::testing {

std::vector<InboundUser> ProxyStandin::Users(const std::string& inbound) const {
    return usersOf(inboundOr(inbound));
}

std::vector<std::string> ProxyStandin::Emails() const {
    std::vector<std::string> emails;
    for (const InboundUser& user : Users()) emails.push_back(user.email);
    return emails;
}

void ProxyStandin::Forget(const std::string& email, const std::string& inbound) {
    forget(inboundOr(inbound), email);
}

const std::string& ProxyStandin::inboundOr(const std::string& inbound) const {
    // Returns a reference to the stored name or to the caller's own argument, so it must not
    // outlive either. With no inbounds at all, at() throws std::out_of_range.
    return inbound.empty() ? inbounds_.at(0) : inbound;
}

}  // namespace skerro::testing
