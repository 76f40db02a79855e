/*
 * Makes X.509 certificates with OpenSSL, each with a fresh P-256 key, and hands both back as PEM
 * text. Each maker starts from newCert, sets the issuer name, adds extensions and ends in
 * signAndExport, which must come last because the signature covers everything set before it.
 * Certificates under a CA load that CA's PEM through Issuer and are signed with its key; the
 * others name themselves as issuer and sign with their own. No state is kept between calls, and
 * failures that reach check surface as std::runtime_error.
 */
#include "certs/certs.h"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qb::tools::certs {

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("certificate: ") + what);
  }
}

std::string toPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The memory still belongs to the BIO, so it is copied into the string before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string toPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase the private key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Extensions that depend on a key or name read it from issuer or cert through ctx, so both must
// have theirs set before this call. Self-signed callers pass cert twice.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored its own copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

std::string subjectAltName(const std::vector<std::string>& dns_names,
                           const std::vector<std::string>& ips) {
  std::string san;
  for (const auto& d : dns_names) {
    san += (san.empty() ? "DNS:" : ",DNS:") + d;
  }
  for (const auto& ip : ips) {
    san += (san.empty() ? "IP:" : ",IP:") + ip;
  }
  return san;
}

X509* newCert(EVP_PKEY* key, const std::string& cn,
              std::chrono::seconds valid_for = std::chrono::hours(24)) {
  X509* cert = X509_new();
  // The field holds the version minus one, so 2 means v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit so that the serial fits in 16 bytes as a positive DER integer: 0xff becomes
  // 0x7f, where a set bit would need an extra zero byte in front.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Starting an hour back lets a client whose clock runs slightly behind accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(valid_for.count()));
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

// Signs cert with signer and returns it with key, both PEM; frees cert and key.
Identity signAndExport(X509* cert, EVP_PKEY* key, EVP_PKEY* signer) {
  check(X509_sign(cert, signer, EVP_sha256()) > 0, "sign");
  Identity out{toPem(cert), toPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Owns the parsed CA certificate and key until the end of the scope, so it must outlive the
// signing that borrows its key.
struct Issuer {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  explicit Issuer(const Identity& ca) {
    BIO* cbio = BIO_new_mem_buf(ca.cert_pem.data(), static_cast<int>(ca.cert_pem.size()));
    cert = PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr);
    BIO_free(cbio);
    BIO* kbio = BIO_new_mem_buf(ca.key_pem.data(), static_cast<int>(ca.key_pem.size()));
    key = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
    BIO_free(kbio);
    check(cert != nullptr && key != nullptr, "CA");
  }
  ~Issuer() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

}  // namespace

Identity MakeIntermediateCa(const Identity& ca, const std::string& common_name) {
  Issuer issuer(ca);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* cert = newCert(key, common_name);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer.cert));
  addExtension(cert, issuer.cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, issuer.cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert, cert, NID_subject_key_identifier, "hash");
  // Copies the key identifier from the issuer's certificate, so ca must carry one, as those from
  // MakeCa and this function do.
  addExtension(cert, issuer.cert, NID_authority_key_identifier, "keyid:always");
  return signAndExport(cert, key, issuer.key);
}

Identity MakeCa(const std::string& common_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* cert = newCert(key, common_name);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert, cert, NID_subject_key_identifier, "hash");
  return signAndExport(cert, key, key);
}

Identity MakeServerCert(const Identity& ca, const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ips, Validity validity) {
  Issuer issuer(ca);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  std::string cn = dns_names.empty() ? (ips.empty() ? "server" : ips[0]) : dns_names[0];
  X509* cert = newCert(key, cn);
  // Replaces the dates from newCert with a one-hour window, from two hours ago to one hour ago.
  if (validity == Validity::kExpired) {
    X509_gmtime_adj(X509_getm_notBefore(cert), -7200);
    X509_gmtime_adj(X509_getm_notAfter(cert), -3600);
  }
  X509_set_issuer_name(cert, X509_get_subject_name(issuer.cert));
  const std::string san = subjectAltName(dns_names, ips);
  if (!san.empty()) {
    addExtension(cert, issuer.cert, NID_subject_alt_name, san);
  }
  addExtension(cert, issuer.cert, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, issuer.cert, NID_ext_key_usage, "serverAuth");
  addExtension(cert, issuer.cert, NID_authority_key_identifier, "keyid:always");
  return signAndExport(cert, key, issuer.key);
}

Identity MakeSelfSignedServer(const std::string& common_name,
                              const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ips, std::chrono::seconds valid_for) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* cert = newCert(key, common_name, valid_for);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  // digitalSignature covers the server's TLS handshake, keyCertSign the certificate's role as its
  // own issuer.
  addExtension(cert, cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  const std::string san = subjectAltName(dns_names, ips);
  if (!san.empty()) {
    addExtension(cert, cert, NID_subject_alt_name, san);
  }
  return signAndExport(cert, key, key);
}

}  // namespace qb::tools::certs
