/*
 * Builds a self-signed CA and a server certificate under it in memory, each with its own P-256
 * key, then writes three PEM files. A certificate is filled in by newCert, given its remaining
 * extensions and only then signed, since the signature covers them all. Failures go through check,
 * which throws, and the owning pointers release what was made so far. The CA's key is never
 * written, so nothing more can be signed by that CA once the call returns.
 */
#include "testsupport/tls_files.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "testsupport/handles.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
struct ExtensionFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, ExtensionFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

KeyPtr newKey() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

// The context tells OpenSSL where to take key identifiers from: "hash" is computed from the key of
// cert, "keyid:always" is read from issuer. X509_add_ext stores a copy, so ext still frees its own
// object.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr, "bad extension");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "cannot add an extension");
}

// An unsigned certificate for key with the given common name, issued by
// issuer (itself when issuer is null).
CertPtr newCert(EVP_PKEY* key, const char* commonName, X509* issuer, long serial) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new failed");
  const char* what = "cannot fill in a certificate";
  // The encoded version counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, what);
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, what);
  // The start lies an hour back, so a clock slightly behind still finds the certificate valid; the
  // end is 86400 seconds, one day, ahead.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, what);
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr, what);
  check(X509_set_pubkey(cert.get(), key) == 1, what);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>(commonName);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1, what);
  check(X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1, what);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // This order matters for a self-signed certificate: signer is then cert itself, and the
  // authority identifier is taken from the subject identifier added just before.
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "signing failed"); }

// Writes cert when it is given, otherwise key, which goes out unencrypted because no cipher is
// passed.
void writePem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  FilePtr f(std::fopen(path.c_str(), "w"));
  check(f != nullptr, "cannot write a file");
  bool ok = cert != nullptr ? PEM_write_X509(f.get(), cert) == 1
                            : PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed here rather than by the owner, to learn that the text reached the file.
  check(std::fclose(f.release()) == 0 && ok, "cannot write PEM");
}

}  // namespace

TlsFiles MakeTlsFiles(const fs::path& dir, const std::string& name, const std::string& subjectAltName) {
  KeyPtr caKey = newKey();
  CertPtr ca = newCert(caKey.get(), (name + " test CA").c_str(), nullptr, 1);
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  sign(ca.get(), caKey.get());

  KeyPtr serverKey = newKey();
  // Serial numbers must differ under one issuer, and the CA, being its own issuer, already has 1.
  CertPtr server = newCert(serverKey.get(), (name + " test server").c_str(), ca.get(), 2);
  addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExtension(server.get(), ca.get(), NID_subject_alt_name, subjectAltName.c_str());
  sign(server.get(), caKey.get());

  fs::create_directories(dir);
  TlsFiles files{dir / (name + "-ca.pem"), dir / (name + "-cert.pem"), dir / (name + "-key.pem")};
  writePem(files.ca, ca.get(), nullptr);
  writePem(files.cert, server.get(), nullptr);
  writePem(files.key, nullptr, serverKey.get());
  return files;
}

}  // namespace testsupport
