#pragma once

#include <string>
#include <vector>

#include "tests/support/temp_directory.h"

namespace skerro::testing {

// Certificates for TLS tests, made with the openssl command in a scratch directory that goes
// with this object: a CA, another CA that signed nothing here, server certificates signed by the
// CA, and a client certificate signed by the CA. Every key is an ECDSA P-256 key in PEM.
class TlsFiles {
public:
    // A certificate file and its key file.
    struct Pair {
        std::string cert;
        std::string key;
    };

    // Makes the files; throws when openssl fails.
    TlsFiles();

    std::string CA() const { return path("ca.crt"); }
    std::string OtherCA() const { return path("other-ca.crt"); }
    // For the name "localhost" and the address 127.0.0.1, valid now.
    Pair Server() const { return {path("server.crt"), path("server.key")}; }
    // For the same name and address, no longer valid.
    Pair ExpiredServer() const { return {path("expired.crt"), path("server.key")}; }
    // Valid now, for the name "wrong.example" only.
    Pair WrongNameServer() const { return {path("wrong-name.crt"), path("server.key")}; }
    // Valid now, naming "localhost" in its subject's common name only: no subject alternative
    // names.
    Pair CommonNameServer() const { return {path("common-name.crt"), path("server.key")}; }
    // A client certificate, for servers that ask for one.
    Pair Client() const { return {path("client.crt"), path("client.key")}; }
    // The client certificate's key, encrypted under a pass phrase.
    std::string EncryptedClientKey() const { return path("client-encrypted.key"); }

    std::string Directory() const { return directory_.Path(); }

private:
    std::string path(const std::string& name) const { return directory_.File(name); }
    // Runs openssl with `args` in the directory; throws with its standard error when it fails.
    void openssl(const std::vector<std::string>& args) const;
    // A key and a certificate request for `subject`.
    void request(const std::string& name, const std::string& subject) const;
    // Signs the request `name`.csr with the CA into `certificate`, valid for `days` (a negative
    // number: expired), with the extension lines of `extensions`.
    void sign(const std::string& name, const std::string& certificate, int days,
              const std::string& extensions) const;

    TempDirectory directory_{"tls"};
};

}  // namespace skerro::testing
