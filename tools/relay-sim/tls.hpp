#pragma once
// Certificates for the reference relay: a CA made for one run (or loaded), and
// a server certificate for 127.0.0.1 and localhost issued by it.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace relay_sim::tls {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct Authority {
    Cert cert;
    Key key;
};

// All throw std::runtime_error.
Authority make_authority();
Authority load_authority(const std::string& cert_pem, const std::string& key_pem);
Authority issue_server(const Authority& ca);

std::string cert_pem(const X509* cert);
std::string key_pem(EVP_PKEY* key);

}  // namespace relay_sim::tls
