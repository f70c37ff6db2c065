// TLS sessions and set-ups with OpenSSL, and the TLS module's entry.
#include "net/openssl_tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pc::openssl {

// Session hands on OpenSSL's verify results as plain numbers in verifyError, so the constants of
// net/tls.h must equal OpenSSL's own; if they differ, the build stops here.
static_assert(kVerifyExpired == X509_V_ERR_CERT_HAS_EXPIRED && kVerifyRevoked == X509_V_ERR_CERT_REVOKED);

namespace {

// The socket under a TLS session: send() with MSG_NOSIGNAL, so a peer gone
// is an error to report and never a SIGPIPE, whatever the program does
// with that signal.
int BioWrite(BIO* b, const char* data, int n) {
  // A retry flag left from an earlier call would make a real failure look like a wait for the
  // socket.
  BIO_clear_retry_flags(b);
  // The BIO holds a pointer to the descriptor, not its value, so the int must outlive the session,
  // and a change to it takes effect at the next call.
  const int fd = *static_cast<const int*>(BIO_get_data(b));
  const ssize_t r = send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
  // With the flag set SSL_get_error() reports WANT_WRITE; without it the same -1 counts as a
  // failed system call.
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

int BioRead(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  const int fd = *static_cast<const int*>(BIO_get_data(b));
  const ssize_t r = recv(fd, data, static_cast<size_t>(n), 0);
  // A return of 0, the peer's end of stream, sets no retry flag, so it is not taken for a wait.
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(r);
}

// Flush must report success, since OpenSSL flushes after its handshake messages and would not go
// on otherwise. Nothing is buffered here, so there is nothing to do; other commands get 0.
long BioControl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioPuts(BIO* b, const char* s) { return BioWrite(b, s, static_cast<int>(std::strlen(s))); }

const BIO_METHOD* SocketMethod() {
  // Built once, on first use, and shared by all sessions; a static local's initialisation is
  // thread-safe.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sonaria socket");
    if (m) {
      BIO_meth_set_write(m, &BioWrite);
      BIO_meth_set_read(m, &BioRead);
      BIO_meth_set_puts(m, &BioPuts);
      BIO_meth_set_ctrl(m, &BioControl);
    }
    return m;
  }();
  return method;
}

// A key with a passphrase would be asked for on the terminal: refused
// instead (tls_files.h tells the user before anything connects).
int NoPassphrase(char*, int, int, void*) { return 0; }

// Reads the newest entry without removing it, so that fail() can still take the code from the
// queue; clearing is left to the callers.
std::string TlsErrorText() {
  const unsigned long e = ERR_peek_last_error();
  if (e == 0) return {};
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

bool IsAddress(const std::string& host) {
  unsigned char addr[16];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// One TLS connection over a non-blocking socket. A call that cannot finish says which readiness it
// waits for and is made again then; a Failed step leaves its cause in failed_. The error queue
// belongs to the thread, not the session, and SSL_get_error() looks at it, so handshake, read and
// write empty it first.
class Session final : public TlsSession {
 public:
  Session(SSL* ssl, bool server, std::string host) : ssl_(ssl), server_(server), host_(std::move(host)) {}
  ~Session() override {
    ERR_clear_error();
    SSL_free(ssl_);  // frees the BIO too
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Step handshake() override {
    ERR_clear_error();
    // Goes on from where the last call stopped, so the same call serves to start and to resume.
    const int r = SSL_do_handshake(ssl_);
    if (r != 1) return wants(r);
    // Nothing goes to a server before it has shown it is the one meant.
    if (!server_ && !CertificateNames(peerCertificate(), host_)) {
      // The chain was already verified during the handshake, but a valid certificate for another
      // host passes that too; hence the separate check of the name.
      failed_.failure = StreamFailure::WrongName;
      return Step::Failed;
    }
    return Step::Done;
  }

  Step read(uint8_t* to, size_t n, size_t& got) override {
    ERR_clear_error();
    // SSL_read() takes an int, so larger sizes are cut to fit. `got` is set only with Done.
    const int r = SSL_read(ssl_, to, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
    if (r <= 0) return wants(r);
    got = static_cast<size_t>(r);
    return Step::Done;
  }

  Step write(const uint8_t* bytes, size_t n, size_t& took) override {
    ERR_clear_error();
    // Takes at most 16384 bytes a call, the most plaintext one TLS record carries: 40000 bytes
    // need at least three calls, of 16384, 16384 and 7232. The caller goes on from `took`.
    const int r = SSL_write(ssl_, bytes, static_cast<int>(std::min<size_t>(n, 16384)));
    if (r <= 0) return wants(r);
    took = static_cast<size_t>(r);
    return Step::Done;
  }

  // A peek of zero bytes takes no data from the stream. Only a blocked write is reported; any
  // other outcome, an error included, gives Done and leaves failed_ as it was.
  Step settle() override {
    uint8_t none[1];
    const int r = SSL_peek(ssl_, none, 0);
    return r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_WRITE ? Step::WantWrite : Step::Done;
  }

  // Counts bytes already read from the socket but not yet processed, which poll() can no longer
  // announce. With read-ahead on that is common, and true does not promise that a read yields
  // data.
  bool pending() const override { return SSL_has_pending(ssl_) == 1; }

  std::string peerCertificate() const override {
    // Takes a reference of its own, given back by X509_free() below. A peer that showed no
    // certificate gives an empty string.
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return {};
    std::string pem;
    if (BIO* out = BIO_new(BIO_s_mem())) {
      if (PEM_write_bio_X509(out, cert) == 1) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(out, &data);
        if (n > 0) pem.assign(data, static_cast<size_t>(n));
      }
      BIO_free(out);
    }
    X509_free(cert);
    return pem;
  }

  void shutdown() override {
    ERR_clear_error();
    // Called once, to send close_notify; it does not wait for the peer's, and the result is
    // ignored.
    SSL_shutdown(ssl_);
  }

 private:
  // What a call that gave `rv` waits for, or how it failed.
  Step wants(int rv) {
    // Must directly follow the failed call on the same thread, before anything changes the error
    // queue.
    const int e = SSL_get_error(ssl_, rv);
    if (e == SSL_ERROR_WANT_READ) return Step::WantRead;
    if (e == SSL_ERROR_WANT_WRITE) return Step::WantWrite;
    fail(e, rv);
    return Step::Failed;
  }

  void fail(int sslError, int rv) {
    // The order matters: errno is saved before other calls can change it, and the text and code
    // are taken before the queue is cleared.
    const int err = errno;
    failed_.detail = TlsErrorText();
    const unsigned long e = ERR_peek_last_error();
    const int reason = ERR_GET_REASON(e);
    ERR_clear_error();
    failed_.failure = Classify(sslError, rv, err, e, reason);
  }

  // Goes from how the call ended to the queued reason, and also fills the field of failed_ that
  // goes with the result: sysError, verifyError or alert.
  StreamFailure Classify(int sslError, int rv, int err, unsigned long e, int reason) {
    using F = StreamFailure;
    // The peer ended the session properly, with close_notify.
    if (sslError == SSL_ERROR_ZERO_RETURN) return F::Closed;
    if (sslError == SSL_ERROR_SYSCALL) {
      // rv 0 or no errno: the peer closed the connection.
      if (e == 0 && (rv == 0 || err == 0)) return F::Closed;
      // Only with an empty queue is errno the cause; a queued error is judged by its reason below.
      if (e == 0) {
        failed_.sysError = err;
        return F::System;
      }
    }
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      // The reason says only that verification failed; the verify result says why, such as an
      // expired certificate.
      failed_.verifyError = SSL_get_verify_result(ssl_);
      return F::Certificate;
    }
    if (reason == SSL_R_EXCESSIVE_MESSAGE_SIZE) return F::Oversized;
    if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) return F::NoCertificate;
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return F::Closed;
    // Alerts a peer sends are reasons of their own, offset by their code.
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      // OpenSSL's offset is 1000, so reason 1042 gives alert 42, bad_certificate.
      failed_.alert = reason - SSL_AD_REASON_OFFSET;
      return F::Alert;
    }
    return F::Handshake;
  }

  SSL* ssl_;
  bool server_;
  std::string host_;
};

// A finished set-up from which many sessions can be opened. It owns the SSL_CTX, but SSL_new()
// takes a reference too, so a session may outlive it.
class Context final : public TlsConfig {
 public:
  Context(SSL_CTX* ctx, bool server) : ctx_(ctx), server_(server) {}
  ~Context() override { SSL_CTX_free(ctx_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool server() const override { return server_; }
  SSL_CTX* context() const { return ctx_; }

  std::unique_ptr<TlsSession> open(const int* fd, const std::string& host, std::string& detail) const override {
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx_);
    BIO* bio = ssl ? BIO_new(SocketMethod()) : nullptr;
    // Covers a failure of either object; SSL_free() accepts null. The text is read before the
    // queue is cleared.
    if (!bio) {
      detail = TlsErrorText();
      SSL_free(ssl);
      ERR_clear_error();
      return nullptr;
    }
    BIO_set_data(bio, const_cast<int*>(fd));
    // The method has no create callback to do this, and OpenSSL refuses to read or write through a
    // BIO not marked as initialised.
    BIO_set_init(bio, 1);
    // One BIO serves both directions, and the SSL now owns it, so SSL_free() is all the cleanup a
    // session needs.
    SSL_set_bio(ssl, bio, bio);
    if (server_) {
      SSL_set_accept_state(ssl);
    } else {
      SSL_set_connect_state(ssl);
      // The name goes in the hello only where it is a name.
      if (!IsAddress(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    return std::make_unique<Session>(ssl, server_, host);
  }

 private:
  SSL_CTX* ctx_;
  bool server_;
};

// Holds what both sides share; certificates and peer verification are left to Client() and
// Server(). The caller owns the result.
SSL_CTX* NewContext(bool server, std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) {
    error = "the TLS library cannot start (" + TlsErrorText() + ")";
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes without close_notify has ended the connection;
  // nothing of a session's integrity hangs on it here (the bytes are a
  // serial line's).
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Writes may be taken in part, and retried from a buffer that has moved.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Has to be set before UseCertificate() loads a key, as that is when a passphrase would be asked
  // for.
  SSL_CTX_set_default_passwd_cb(ctx, &NoPassphrase);
  // A record in one recv, not its header and body in two.
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

bool UseCertificate(SSL_CTX* ctx, const TlsFiles& files, std::string& error) {
  // Having no certificate is fine for a client; Server() has refused that case before it gets
  // here.
  if (files.cert.empty()) return true;
  // Loads the file's first certificate as our own and those after it as the chain sent along to
  // the peer.
  if (SSL_CTX_use_certificate_chain_file(ctx, files.cert.c_str()) != 1) {
    error = "the certificate file " + files.cert + " cannot be used (" + TlsErrorText() + ")";
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    error = "the key file " + files.key + " cannot be used (" + TlsErrorText() + ")";
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const TlsConfig> Client(const TlsFiles& files, std::string& error) {
  ERR_clear_error();
  SSL_CTX* ctx = NewContext(false, error);
  if (!ctx) return nullptr;
  // The Context takes the SSL_CTX over at once, so the early returns below free it; `ctx` stays
  // valid while `config` lives.
  std::shared_ptr<const TlsConfig> config = std::make_shared<const Context>(ctx, false);
  // A CA file given by the user replaces the system's certificates rather than adding to them.
  const int trusted = files.ca.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                       : SSL_CTX_load_verify_locations(ctx, files.ca.c_str(), nullptr);
  if (trusted != 1) {
    error = files.ca.empty() ? "the system's CA certificates cannot be read (" + TlsErrorText() + ")"
                             : "the CA certificate file " + files.ca + " cannot be used (" + TlsErrorText() + ")";
    ERR_clear_error();
    return nullptr;
  }
  // A client does not insist on verification by default: without this line the handshake would go
  // through even with a chain that fails.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const bool ok = UseCertificate(ctx, files, error);
  ERR_clear_error();
  return ok ? config : nullptr;
}

std::shared_ptr<const TlsConfig> Server(const TlsFiles& files, std::string& error) {
  if (files.cert.empty() || files.key.empty()) {
    error = "serving TLS needs a certificate and its key";
    return nullptr;
  }
  ERR_clear_error();
  SSL_CTX* ctx = NewContext(true, error);
  if (!ctx) return nullptr;
  std::shared_ptr<const TlsConfig> config = std::make_shared<const Context>(ctx, true);
  bool ok = UseCertificate(ctx, files, error);
  if (ok && !files.ca.empty()) {
    // This list only tells clients which issuers are accepted; the certificates to verify against
    // are loaded separately on the next line.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.ca.c_str());
    if (SSL_CTX_load_verify_locations(ctx, files.ca.c_str(), nullptr) != 1 || !names) {
      error = "the CA certificate file " + files.ca + " cannot be used (" + TlsErrorText() + ")";
      if (names) sk_X509_NAME_pop_free(names, X509_NAME_free);
      ok = false;
    } else {
      // Ownership of `names` passes to the context here, so only the failure branch frees it.
      SSL_CTX_set_client_CA_list(ctx, names);
      // VERIFY_PEER alone would let in a client that shows no certificate. Without a CA file none
      // of this is set, and clients are not asked for one.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  ERR_clear_error();
  return ok ? config : nullptr;
}

std::string ClientHello(const std::string& host) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return {};
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  std::string hello;
  if (ssl && in && out) {
    // The SSL owns both BIOs from here. The pointers are then nulled, so the frees at the end do
    // nothing for them and matter only when an allocation failed.
    SSL_set_bio(ssl, in, out);
    in = out = nullptr;
    SSL_set_connect_state(ssl);
    SSL_set_tlsext_host_name(ssl, host.c_str());
    // Writes the hello into the memory BIO, then stops because there is no answer to read; that
    // result is expected and not checked.
    SSL_do_handshake(ssl);
    char* data = nullptr;
    const long n = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
    if (n > 0) hello.assign(data, static_cast<size_t>(n));
  }
  BIO_free(in);
  BIO_free(out);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return hello;
}

namespace {

const TlsBackend kBackend{SONARIA_NET_BUILD,   &Client,     &Server, &FilesProblem, &CertificateNames,
                          &CertificateSubject, &ClientHello};

}  // namespace

}  // namespace pc::openssl

// As with the network module's entry, an unmangled name and a static table that the caller must
// not free.
extern "C" const pc::TlsBackend* sonaria_tls_backend() { return &pc::openssl::kBackend; }
