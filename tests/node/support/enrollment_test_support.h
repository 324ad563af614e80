// Shared pieces of the enrollment tests: certificate requests built with the
// library (so names with NUL bytes or two common names can be made), and one
// CA of each key type made with the openssl command once per process.
#pragma once

#include <openssl/objects.h>

#include <string>
#include <vector>

#include "transport/tls_context.h"

namespace qv::test {

struct CommandResult {
    int exit_code = -1;
    std::string output;  // standard output and standard error
};
CommandResult run_capture(const std::string& command);
std::string shell_quote(const std::string& s);

// "EC" (P-256), "RSA" (2048 bits) or a key type of its own ("ED25519").
PkeyPtr generate_key(const char* type);
std::string private_key_pem(EVP_PKEY* key);

// One subject entry of a request; its value is raw bytes, NULs included.
struct NameEntry {
    int nid;
    std::string value;
};
struct RequestShape {
    std::vector<NameEntry> subject;
    bool ask_for_ca = false;       // requests CA:TRUE and a subject alternative name
    bool break_signature = false;  // the public key is swapped after signing
};
RequestShape node_subject(const std::string& common_name);
std::string make_request(EVP_PKEY* key, const RequestShape& shape);

X509Ptr parse_certificate(const std::string& pem);

struct CertificateAuthority {
    const char* label;
    const char* newkey;  // the openssl req -newkey argument
    int signature_nid;   // what the certificates it issues are signed with
};
inline constexpr CertificateAuthority kAuthorities[] = {
    {"ed25519", "ed25519", NID_ED25519},
    {"ecdsa", "ec -pkeyopt ec_paramgen_curve:prime256v1", NID_ecdsa_with_SHA256},
    {"rsa", "rsa:2048", NID_sha256WithRSAEncryption},
};

// The CAs of kAuthorities in a directory removed when the process ends.
struct CaFixtures {
    std::string dir;
    std::string cert(const std::string& label) const { return dir + "/ca-" + label + ".crt"; }
    std::string key(const std::string& label) const { return dir + "/ca-" + label + ".key"; }
    std::string path(const std::string& name) const { return dir + "/" + name; }
};
const CaFixtures& ca_fixtures();

}  // namespace qv::test
