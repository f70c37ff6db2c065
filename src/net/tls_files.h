#pragma once
// What a TLS line checks beside the handshake, done by the TLS module
// (net/tls.h): the files before anything connects (so a bad one is named in
// plain words, not found by the handshake), and the server's name in its
// certificate, which the session asks once the chain has passed.
#include <string>

#include "platform/lines/net_url.h"

namespace pc {

// Why `files` cannot serve, or empty: a file that cannot be read or holds
// no certificate (key), a key that is not the certificate's, a certificate
// without its key or the other way round. `server`: a certificate and key
// are needed. A key file other users can read sets `warning`. Without the
// TLS module, why it cannot be loaded.
std::string TlsFilesProblem(const TlsFiles& files, bool server, std::string& warning);

// Whether the PEM certificate `pem` is made out to `host` (a name, matched
// against its DNS names, or an address, against its IP addresses).
// Unreadable: false.
bool CertificateNames(const std::string& pem, const std::string& host);

// The certificate's subject in one line ("CN=tech1,O=Service"); empty when
// `pem` is none.
std::string CertificateSubject(const std::string& pem);

}  // namespace pc
