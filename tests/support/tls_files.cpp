/*
 * Builds the keys and certificates for TLS tests by running the openssl command one step at a
 * time. The constructor does all the work in a fixed order: the two CAs, then a key and a request
 * for the server and for the client, then the certificates signed from those requests. Steps pass
 * their results on as files in the scratch directory, so a signing must come after the request and
 * the CA key it reads.
 */
#include "tests/support/tls_files.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "tests/support/child_process.h"

namespace skerro::testing {
namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";
// Lists both the name and the address, so a client can verify the server whether it dials
// localhost or 127.0.0.1.
constexpr const char* kServerNames = "subjectAltName=DNS:localhost,IP:127.0.0.1\n";

}  // namespace

TlsFiles::TlsFiles() {
    for (const char* ca : {"ca", "other-ca"}) {
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", path(std::string(ca) + ".key"), "-out", path(std::string(ca) + ".crt"),
                 "-days", "30", "-subj", std::string("/CN=skerro test ") + ca});
    }
    request("server", "/CN=localhost");
    sign("server", "server.crt", 30, kServerNames);
    // Minus one day puts the end of validity a day before the signing, so this certificate has
    // expired from the start.
    sign("server", "expired.crt", -1, kServerNames);
    sign("server", "wrong-name.crt", 30, "subjectAltName=DNS:wrong.example\n");
    sign("server", "common-name.crt", 30, "basicConstraints=CA:FALSE\n");
    request("client", "/CN=skerro client");
    sign("client", "client.crt", 30, "extendedKeyUsage=clientAuth\n");
    // Reads the client key that the request above wrote, so it must follow it.
    openssl({"pkey", "-in", path("client.key"), "-aes256", "-passout", "pass:skerro-test", "-out",
             path("client-encrypted.key")});
}

void TlsFiles::openssl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {kOpenssl};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess run(ChildProcess::Options{.argv = argv, .environment = EnvironmentWith({})});
    if (run.WaitForExit(std::chrono::seconds(30)) != 0) {
        throw std::runtime_error("openssl " + args.front() + " failed: " + run.ErrorOutput());
    }
}

void TlsFiles::request(const std::string& name, const std::string& subject) const {
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj", subject});
}

void TlsFiles::sign(const std::string& name, const std::string& certificate, int days,
                    const std::string& extensions) const {
    const std::string extensionFile = path(certificate + ".ext");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(extensionFile) << extensions;
    // A serial of its own for each certificate: the time in nanoseconds.
    const auto serial = std::chrono::system_clock::now().time_since_epoch().count();
    openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", CA(), "-CAkey", path("ca.key"),
             "-set_serial", std::to_string(serial), "-days", std::to_string(days), "-extfile",
             extensionFile, "-out", path(certificate)});
}

}  // namespace skerro::testing
