/*
 * Builds X.509 certificates in memory with OpenSSL: a CA, either generated or parsed from PEM,
 * signs a server certificate for the loopback address, and both certificates and keys can be
 * written back as PEM text. CA and server certificates start from the same unsigned template; the
 * issuer name and extensions follow, and signing comes last because the signature covers
 * everything set before it. Failed checks surface as std::runtime_error, and no state is kept
 * between calls.
 */
#include "tls.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace relay_sim::tls {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("relay-sim: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "cannot make a key");
    return key;
}

// Values such as "hash" and "keyid:always" are computed from the two certificates in the context,
// so the subject's public key must already be set. For a self-signed certificate, pass it as its
// own issuer.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "cannot make a certificate extension");
    // X509_add_ext stores a copy, so ext is freed here before check can throw.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    check(ok, "cannot add a certificate extension");
}

Cert new_cert(EVP_PKEY* key, const char* common_name) {
    Cert cert(X509_new());
    check(cert != nullptr, "cannot make a certificate");
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "no random bytes");
    // Clearing the top bit (0xf3 becomes 0x73) keeps the DER integer within 16 bytes, with no
    // leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    check(bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())), "cannot set a serial number");
    BN_free(bn);
    // Starting an hour back tolerates a client clock that runs slightly behind; the end is
    // 2,592,000 seconds, or 30 days, from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
    check(X509_set_pubkey(cert.get(), key) == 1, "cannot set the public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Nurelo relay-sim"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                               -1, 0);
    return cert;
}

}  // namespace

Authority make_authority() {
    Authority ca{nullptr, new_key()};
    ca.cert = new_cert(ca.key.get(), "relay-sim test CA");
    X509_set_issuer_name(ca.cert.get(), X509_get_subject_name(ca.cert.get()));
    // With pathlen:0 this CA can issue server certificates but no further CAs beneath it.
    add_ext(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_ext(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256()) > 0, "cannot sign the CA");
    return ca;
}

Authority load_authority(const std::string& cert_pem, const std::string& key_pem) {
    // These BIOs read the caller's strings in place, without copying them.
    Bio cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    Bio kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    check(cb && kb, "out of memory");
    Authority ca{Cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)),
                 Key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr))};
    check(ca.cert && ca.key, "cannot read the CA certificate or key");
    check(X509_check_private_key(ca.cert.get(), ca.key.get()) == 1, "the CA key does not match its certificate");
    return ca;
}

Authority issue_server(const Authority& ca) {
    Authority leaf{nullptr, new_key()};
    leaf.cert = new_cert(leaf.key.get(), "127.0.0.1");
    X509_set_issuer_name(leaf.cert.get(), X509_get_subject_name(ca.cert.get()));
    add_ext(leaf.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(leaf.cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(leaf.cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth");
    add_ext(leaf.cert.get(), ca.cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Needs a subject key identifier in the CA certificate; a loaded CA without one makes this
    // throw.
    add_ext(leaf.cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(leaf.cert.get(), ca.key.get(), EVP_sha256()) > 0, "cannot sign the server certificate");
    return leaf;
}

std::string cert_pem(const X509* cert) {
    Bio b(BIO_new(BIO_s_mem()));
    check(b && PEM_write_bio_X509(b.get(), const_cast<X509*>(cert)) == 1, "cannot write a certificate");
    char* data = nullptr;
    // The data points into the BIO's buffer without a terminator, so it is copied by length before
    // the BIO is freed.
    const long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
    Bio b(BIO_new(BIO_s_mem()));
    // The null cipher and password arguments leave the private key unencrypted in the PEM.
    check(b && PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "cannot write a key");
    char* data = nullptr;
    const long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace relay_sim::tls
