#include "net/socket_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/tls_files.h"

namespace pc {

namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The socket under a TLS session: send() with MSG_NOSIGNAL, so a peer gone
// is an error to report and never a SIGPIPE, whatever the program does
// with that signal.
int BioWrite(BIO* b, const char* data, int n) {
  BIO_clear_retry_flags(b);
  const int fd = *static_cast<const int*>(BIO_get_data(b));
  const ssize_t r = send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

int BioRead(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  const int fd = *static_cast<const int*>(BIO_get_data(b));
  const ssize_t r = recv(fd, data, static_cast<size_t>(n), 0);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(r);
}

long BioControl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioPuts(BIO* b, const char* s) { return BioWrite(b, s, static_cast<int>(std::strlen(s))); }

const BIO_METHOD* SocketMethod() {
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

std::string TlsErrorText() {
  const unsigned long e = ERR_peek_last_error();
  if (e == 0) return {};
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

void SetNoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool IsAddress(const std::string& host) {
  unsigned char addr[16];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

}  // namespace

// ---- TLS set-ups -------------------------------------------------------------------

namespace {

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
  SSL_CTX_set_default_passwd_cb(ctx, &NoPassphrase);
  // A record in one recv, not its header and body in two.
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

bool UseCertificate(SSL_CTX* ctx, const TlsFiles& files, std::string& error) {
  if (files.cert.empty()) return true;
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

std::shared_ptr<const TlsConfig> TlsConfig::Client(const TlsFiles& files, std::string& error) {
  ERR_clear_error();
  SSL_CTX* ctx = NewContext(false, error);
  if (!ctx) return nullptr;
  std::shared_ptr<const TlsConfig> config(new TlsConfig(ctx, false));
  const int trusted = files.ca.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                       : SSL_CTX_load_verify_locations(ctx, files.ca.c_str(), nullptr);
  if (trusted != 1) {
    error = files.ca.empty() ? "the system's CA certificates cannot be read (" + TlsErrorText() + ")"
                             : "the CA certificate file " + files.ca + " cannot be used (" + TlsErrorText() + ")";
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const bool ok = UseCertificate(ctx, files, error);
  ERR_clear_error();
  return ok ? config : nullptr;
}

std::shared_ptr<const TlsConfig> TlsConfig::Server(const TlsFiles& files, std::string& error) {
  if (files.cert.empty() || files.key.empty()) {
    error = "serving TLS needs a certificate and its key";
    return nullptr;
  }
  ERR_clear_error();
  SSL_CTX* ctx = NewContext(true, error);
  if (!ctx) return nullptr;
  std::shared_ptr<const TlsConfig> config(new TlsConfig(ctx, true));
  bool ok = UseCertificate(ctx, files, error);
  if (ok && !files.ca.empty()) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.ca.c_str());
    if (SSL_CTX_load_verify_locations(ctx, files.ca.c_str(), nullptr) != 1 || !names) {
      error = "the CA certificate file " + files.ca + " cannot be used (" + TlsErrorText() + ")";
      if (names) sk_X509_NAME_pop_free(names, X509_NAME_free);
      ok = false;
    } else {
      SSL_CTX_set_client_CA_list(ctx, names);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  ERR_clear_error();
  return ok ? config : nullptr;
}

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

// ---- Making the connection ------------------------------------------------------------

int SocketStream::Resolve(Peer& peer) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_ADDRCONFIG;
  if (IsAddress(peer.host)) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const int r = getaddrinfo(peer.host.c_str(), std::to_string(peer.port).c_str(), &hints, &found);
  if (r != 0) return r;
  peer.addresses.clear();
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    peer.addresses.push_back(s);
  }
  freeaddrinfo(found);
  return 0;
}

std::unique_ptr<SocketStream> SocketStream::Connect(Peer peer, std::shared_ptr<const TlsConfig> tls, int timeoutMs) {
  std::unique_ptr<SocketStream> s(new SocketStream);
  s->peer_ = std::move(peer);
  s->tls_ = std::move(tls);
  s->deadline_ = SteadyNs() + static_cast<int64_t>(timeoutMs) * 1000000;
  if (s->peer_.addresses.empty()) {
    if (const int r = Resolve(s->peer_); r != 0) {
      const int err = errno;
      s->lookupError_ = r;
      s->fail(r == EAI_SYSTEM ? Failure::System : Failure::Lookup, r == EAI_SYSTEM ? err : 0);
      return s;
    }
    if (s->peer_.addresses.empty()) {
      s->lookupError_ = EAI_NONAME;
      s->fail(Failure::Lookup);
      return s;
    }
  }
  s->startConnect();
  return s;
}

std::unique_ptr<SocketStream> SocketStream::Accept(int fd, std::shared_ptr<const TlsConfig> tls, int timeoutMs) {
  std::unique_ptr<SocketStream> s(new SocketStream);
  s->fd_ = fd;
  s->tls_ = std::move(tls);
  s->deadline_ = SteadyNs() + static_cast<int64_t>(timeoutMs) * 1000000;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    s->fail(Failure::System, errno);
    return s;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  SetNoDelay(fd);
  s->connected();
  return s;
}

void SocketStream::startConnect() {
  int lastError = ECONNREFUSED;
  while (nextAddress_ < peer_.addresses.size()) {
    const sockaddr_storage& a = peer_.addresses[nextAddress_];
    const socklen_t len = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    fd_ = socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail(Failure::System, errno);
    SetNoDelay(fd_);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), len) == 0) return connected();
    if (errno == EINPROGRESS) {
      stage_ = Stage::Connecting;
      return;
    }
    lastError = errno;
    ::close(fd_);
    fd_ = -1;
    ++nextAddress_;
  }
  fail(Failure::System, lastError);
}

void SocketStream::finishConnect() {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0) {
    // Writable with no error, but a connect not yet done reads as ENOTCONN.
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) return connected();
    if (errno != ENOTCONN)
      err = errno;
    else
      return;
  }
  if (err == EINPROGRESS || err == EALREADY) return;
  // This address refused: the next one, if the name has another.
  ::close(fd_);
  fd_ = -1;
  if (++nextAddress_ < peer_.addresses.size()) return startConnect();
  fail(Failure::System, err);
}

void SocketStream::connected() {
  if (!tls_) {
    stage_ = Stage::Open;
    wasOpen_ = true;
    deadline_ = -1;
    return;
  }
  ERR_clear_error();
  ssl_ = SSL_new(tls_->context());
  BIO* bio = ssl_ ? BIO_new(SocketMethod()) : nullptr;
  if (!bio) {
    detail_ = TlsErrorText();
    return fail(Failure::System, ENOMEM);
  }
  // The BIO reads the socket from the stream, which frees it before fd_ changes.
  BIO_set_data(bio, &fd_);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  if (tls_->server()) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
    // The name goes in the hello only where it is a name.
    if (!IsAddress(peer_.host)) SSL_set_tlsext_host_name(ssl_, peer_.host.c_str());
  }
  stage_ = Stage::Handshaking;
  handshake();
}

void SocketStream::handshake() {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    // Nothing goes to a server before it has shown it is the one meant.
    if (!tls_->server() && !CertificateNames(peerCertificate(), peer_.host)) return fail(Failure::WrongName);
    stage_ = Stage::Open;
    wasOpen_ = true;
    deadline_ = -1;
    // The handshake's last flight may still wait for the socket.
    return flush();
  }
  const int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    handshakeWantsWrite_ = e == SSL_ERROR_WANT_WRITE;
    return;
  }
  failTls(e, r);
}

// ---- Failing ---------------------------------------------------------------------------

void SocketStream::fail(Failure failure, int sysError) {
  if (stage_ == Stage::Failed || stage_ == Stage::Closed) return;
  stage_ = Stage::Failed;
  failure_ = failure;
  sysError_ = sysError;
  deadline_ = -1;
}

void SocketStream::failTls(int sslError, int rv) {
  const int err = errno;
  detail_ = TlsErrorText();
  const unsigned long e = ERR_peek_last_error();
  const int reason = ERR_GET_REASON(e);
  ERR_clear_error();
  if (sslError == SSL_ERROR_ZERO_RETURN) return fail(Failure::Closed);
  if (sslError == SSL_ERROR_SYSCALL) {
    // rv 0 or no errno: the peer closed the connection.
    if (e == 0 && (rv == 0 || err == 0)) return fail(Failure::Closed);
    if (e == 0) return fail(Failure::System, err);
  }
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    verifyError_ = SSL_get_verify_result(ssl_);
    return fail(Failure::Certificate);
  }
  if (reason == SSL_R_EXCESSIVE_MESSAGE_SIZE) return fail(Failure::Oversized);
  if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) return fail(Failure::NoCertificate);
  if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return fail(Failure::Closed);
  // Alerts a peer sends are reasons of their own, offset by their code.
  if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
    alert_ = reason - SSL_AD_REASON_OFFSET;
    return fail(Failure::Alert);
  }
  fail(Failure::Handshake);
}

// ---- Watching --------------------------------------------------------------------------

short SocketStream::events() const {
  switch (stage_) {
    case Stage::Connecting: return POLLOUT;
    case Stage::Handshaking: return handshakeWantsWrite_ ? POLLOUT : POLLIN;
    case Stage::Open: {
      short e = reading_ ? POLLIN : 0;
      if (readWantsWrite_) e |= POLLOUT;
      if (pendingOut() > 0 && !held_) e |= writeWantsRead_ ? POLLIN : POLLOUT;
      return e;
    }
    default: return 0;
  }
}

int SocketStream::msLeft() const {
  if (deadline_ < 0 || (stage_ != Stage::Connecting && stage_ != Stage::Handshaking)) return -1;
  const int64_t left = deadline_ - SteadyNs();
  return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
}

void SocketStream::advance(short revents) {
  switch (stage_) {
    case Stage::Connecting: finishConnect(); break;
    case Stage::Handshaking: handshake(); break;
    case Stage::Open:
      if (revents & POLLERR) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return fail(Failure::System, err);
      }
      if ((revents & POLLHUP) && !reading_) return fail(Failure::Closed);
      if (readWantsWrite_ && ssl_) {
        // A read that had to write first (a TLS key update): done by reading.
        uint8_t none[1];
        const int r = SSL_peek(ssl_, none, 0);
        const int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        readWantsWrite_ = e == SSL_ERROR_WANT_WRITE;
      }
      flush();
      break;
    default: break;
  }
  if ((stage_ == Stage::Connecting || stage_ == Stage::Handshaking) && deadline_ >= 0 && SteadyNs() >= deadline_)
    fail(Failure::TimedOut);
}

// ---- Reading ---------------------------------------------------------------------------

size_t SocketStream::read(uint8_t* to, size_t n) {
  if (stage_ != Stage::Open || n == 0) return 0;
  const size_t got = ssl_ ? readTls(to, n) : readRaw(to, n);
  if (got > 0) heard_ = true;
  // A write that waited for the peer's bytes goes on now.
  if (writeWantsRead_ && stage_ == Stage::Open) flush();
  return got;
}

size_t SocketStream::readRaw(uint8_t* to, size_t n) {
  for (;;) {
    const ssize_t r = recv(fd_, to, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      fail(Failure::Closed);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) fail(Failure::System, errno);
    return 0;
  }
}

size_t SocketStream::readTls(uint8_t* to, size_t n) {
  ERR_clear_error();
  const int r = SSL_read(ssl_, to, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
  if (r > 0) return static_cast<size_t>(r);
  const int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ) return 0;
  if (e == SSL_ERROR_WANT_WRITE) {
    readWantsWrite_ = true;
    return 0;
  }
  failTls(e, r);
  return 0;
}

bool SocketStream::readPending() const { return stage_ == Stage::Open && ssl_ && SSL_has_pending(ssl_) == 1; }

// ---- Writing ---------------------------------------------------------------------------

bool SocketStream::write(const uint8_t* bytes, size_t n, size_t limit) {
  if (stage_ != Stage::Open) return false;
  if (n == 0) return true;
  if (pendingOut() + n > limit) return false;
  if (outAt_ > 0 && outAt_ == out_.size()) {
    out_.clear();
    outAt_ = 0;
  }
  out_.insert(out_.end(), bytes, bytes + n);
  flush();
  return true;
}

void SocketStream::setOutputHeld(bool held) {
  held_ = held;
  if (!held && stage_ == Stage::Open) flush();
}

void SocketStream::flush() {
  while (!held_ && stage_ == Stage::Open && outAt_ < out_.size()) {
    const uint8_t* at = out_.data() + outAt_;
    const size_t left = out_.size() - outAt_;
    if (ssl_) {
      ERR_clear_error();
      const int r = SSL_write(ssl_, at, static_cast<int>(std::min<size_t>(left, 16384)));
      if (r > 0) {
        outAt_ += static_cast<size_t>(r);
        writeWantsRead_ = false;
        continue;
      }
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        writeWantsRead_ = e == SSL_ERROR_WANT_READ;
        return;
      }
      return failTls(e, r);
    }
    const ssize_t r = send(fd_, at, left, MSG_NOSIGNAL);
    if (r > 0) {
      outAt_ += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    return fail(Failure::System, r < 0 ? errno : EPIPE);
  }
  if (outAt_ == out_.size()) {
    out_.clear();
    outAt_ = 0;
  }
}

// ---- What is known of the connection ---------------------------------------------------------

std::optional<TcpFigures> SocketStream::tcpFigures() const {
  if (fd_ < 0) return std::nullopt;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  return TcpFigures{info.tcpi_rtt, info.tcpi_rttvar, info.tcpi_rto};
}

std::string SocketStream::peerCertificate() const {
  if (!ssl_) return {};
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

std::string SocketStream::peerAddress() const {
  if (fd_ < 0) return {};
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
  inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
}

// ---- Closing ---------------------------------------------------------------------------

void SocketStream::close() {
  if (fd_ < 0) {
    if (stage_ != Stage::Failed) stage_ = Stage::Closed;
    return;
  }
  if (stage_ == Stage::Open) {
    held_ = false;
    flush();
    if (ssl_ && stage_ == Stage::Open) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
    }
    ::shutdown(fd_, SHUT_WR);
    // Bytes left unread would make the close a reset, which may cost the
    // peer what it has not read yet of ours.
    uint8_t sink[4096];
    for (int i = 0; i < 16 && recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
  }
  ERR_clear_error();
  if (ssl_) SSL_free(ssl_);  // frees the BIO too
  ssl_ = nullptr;
  ::close(fd_);
  fd_ = -1;
  if (stage_ != Stage::Failed) stage_ = Stage::Closed;
  out_.clear();
  outAt_ = 0;
}

SocketStream::~SocketStream() { close(); }

}  // namespace pc
