// The files' and certificates' checks, with OpenSSL (in the TLS module).
#include "net/openssl_tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace pc::openssl {

namespace {

// These deleters let the checks below return early at any step without leaking an OpenSSL object.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Opened with stdio, so that the reason a file cannot be read is the system's.
std::string Unreadable(const std::string& what, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "cannot read the " + what + " " + path + ": " + std::strerror(errno);
  // An empty result means only that the file opened; whether it holds PEM is for the readers below
  // to find out.
  std::fclose(f);
  return {};
}

// Gives the first certificate in the file, even if a chain follows. Null covers both a file that
// does not open and one without a certificate, so callers run Unreadable() first to tell these
// apart.
X509Ptr ReadCertificate(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

KeyPtr ReadKey(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  // A key with a passphrase would ask on the terminal: refused here instead
  // (an empty passphrase callback).
  return KeyPtr(PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
}

X509Ptr FromPem(const std::string& pem) {
  // The BIO reads the string's own memory without copying it, so `pem` must stay unchanged until
  // the parse is over.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

// Returns the first problem found, or an empty string when the files will do. `warning` is set
// only at the very end, so it never comes with a problem.
std::string FilesProblem(const TlsFiles& files, bool server, std::string& warning) {
  if (server && (files.cert.empty() || files.key.empty())) return "serving TLS needs a certificate and its key";
  // True when exactly one of the two is given: a certificate without a key compares false with
  // true, and the message then asks for the key.
  if (files.cert.empty() != files.key.empty())
    return files.cert.empty() ? "a key file needs its certificate (--tls-cert)"
                              : "a certificate needs its key file (--tls-key)";
  if (!files.ca.empty()) {
    if (std::string why = Unreadable("CA certificate file", files.ca); !why.empty()) return why;
    if (!ReadCertificate(files.ca)) return "the CA certificate file " + files.ca + " holds no PEM certificate";
  }
  // The check above has made sure that no certificate also means no key, so nothing is left to
  // look at.
  if (files.cert.empty()) return {};
  if (std::string why = Unreadable("certificate file", files.cert); !why.empty()) return why;
  if (std::string why = Unreadable("key file", files.key); !why.empty()) return why;
  const X509Ptr cert = ReadCertificate(files.cert);
  if (!cert) return "the certificate file " + files.cert + " holds no PEM certificate";
  const KeyPtr key = ReadKey(files.key);
  // A failed parse leaves entries in the thread's error queue, where a later TLS call could take
  // them for its own.
  ERR_clear_error();
  if (!key) return "the key file " + files.key + " holds no private key in PEM without a passphrase";
  // Both files may be good by themselves and still not be a pair; this compares the certificate's
  // public key with the private one.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return "the key in " + files.key + " does not belong to the certificate in " + files.cert;
  }
  // Mode 0640 has the group's read bit and warns, 0600 does not. The result stays empty either
  // way, and a failed stat() just gives no warning.
  struct stat st {};
  if (stat(files.key.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
    warning = "the key file " + files.key + " can be read by other users; chmod 600 it";
  return {};
}

bool CertificateNames(const std::string& pem, const std::string& host) {
  const X509Ptr cert = FromPem(pem);
  if (!cert) return false;
  // Room for an IPv6 address, the longer kind; the bytes are not used, only whether the text
  // parses as an address.
  unsigned char addr[16];
  const bool isAddress = inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
  // A name matches the DNS names (the common name only when there are
  // none), an address the IP addresses; no partial wildcards.
  const int r =
      isAddress ? X509_check_ip_asc(cert.get(), host.c_str(), 0)
                : X509_check_host(cert.get(), host.c_str(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  // The checks give 0 for no match and negative values for errors, so a plain truth test would
  // take an error for a match.
  return r == 1;
}

std::string CertificateSubject(const std::string& pem) {
  const X509Ptr cert = FromPem(pem);
  if (!cert) return {};
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return {};
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // `data` points into the BIO's memory and has no terminator, so it is copied by length before
  // `out` is freed.
  const long n = BIO_get_mem_data(out.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace pc::openssl
