#pragma once
// The TLS module's inside (sonaria-tls.so, the only code that links
// OpenSSL): what its table (net/tls.h: TlsBackend) hands over.
#include <memory>
#include <string>

#include "net/tls.h"

namespace pc::openssl {

std::shared_ptr<const TlsConfig> Client(const TlsFiles& files, std::string& error);
std::shared_ptr<const TlsConfig> Server(const TlsFiles& files, std::string& error);

// The checks of tls_files.h.
std::string FilesProblem(const TlsFiles& files, bool server, std::string& warning);
bool CertificateNames(const std::string& pem, const std::string& host);
std::string CertificateSubject(const std::string& pem);

// A client's first flight to `host`, made with nothing to send it over.
std::string ClientHello(const std::string& host);

}  // namespace pc::openssl
