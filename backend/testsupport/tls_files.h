#pragma once

// Test support: throwaway TLS certificates, made with the OpenSSL library.

#include <filesystem>
#include <string>

namespace testsupport {

struct TlsFiles {
  std::filesystem::path ca;  // the CA's certificate (PEM), for SSL_CERT_FILE
  std::filesystem::path cert;  // the server's certificate (PEM), signed by the CA
  std::filesystem::path key;  // the server's private key (PEM)
};

// Makes a fresh CA and a server certificate signed by it, valid for one day
// for the given subjectAltName entries (e.g. "DNS:localhost"), and writes
// them into dir as <name>-ca.pem, <name>-cert.pem and <name>-key.pem.
// Throws std::runtime_error when OpenSSL fails.
TlsFiles MakeTlsFiles(const std::filesystem::path& dir, const std::string& name, const std::string& subjectAltName);

}  // namespace testsupport
