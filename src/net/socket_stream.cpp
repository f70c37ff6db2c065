/*
 * Runs one TCP connection, with or without TLS, as a non-blocking state machine driven by poll.
 * Connect and Accept return a stream that may still be Connecting or Handshaking, or already
 * Failed. The caller polls for events() for at most msLeft() and hands the result to advance(),
 * which moves the stages on to Open and sends queued output. Incoming bytes are taken by read(),
 * not by advance(). Output goes through write() into one buffer that flush() empties as the socket
 * allows. Errors end in fail(), which records the reason and leaves the descriptor for close().
 */
#include "net/socket_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace pc {

namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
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

// ---- Making the connection ------------------------------------------------------------

int SocketStream::Resolve(Peer& peer) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_ADDRCONFIG;
  // The literal's flag replaces AI_ADDRCONFIG instead of joining it, so an address is only parsed,
  // with no name lookup.
  if (IsAddress(peer.host)) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const int r = getaddrinfo(peer.host.c_str(), std::to_string(peer.port).c_str(), &hints, &found);
  if (r != 0) return r;
  peer.addresses.clear();
  for (const addrinfo* a = found; a; a = a->ai_next) {
    // Skipped entries can leave the list empty although 0 is returned, so Connect checks for that
    // too.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    peer.addresses.push_back(s);
  }
  freeaddrinfo(found);
  return 0;
}

// The result is never null; a failure shows in its stage. The lookup blocks and is skipped when
// the peer brings addresses. The deadline is set before it and covers all addresses and the
// handshake: a 2 s lookup leaves 3 s of a 5000 ms timeout.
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
  // From here the stream owns the descriptor, so the early return below still has it closed by the
  // destructor.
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
  // Stands only when there is no address left to try.
  int lastError = ECONNREFUSED;
  while (nextAddress_ < peer_.addresses.size()) {
    const sockaddr_storage& a = peer_.addresses[nextAddress_];
    const socklen_t len = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    fd_ = socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail(Failure::System, errno);
    SetNoDelay(fd_);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), len) == 0) return connected();
    if (errno == EINPROGRESS) {
      // nextAddress_ still points at this address; finishConnect() steps past it if the connect
      // fails.
      stage_ = Stage::Connecting;
      return;
    }
    // Saved before close(), which may change errno.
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
    // No deadline: msLeft() now gives -1, which poll takes as no limit.
    deadline_ = -1;
    return;
  }
  std::string detail;
  session_ = tls_->open(&fd_, peer_.host, detail);
  if (!session_) {
    detail_ = detail;
    return fail(Failure::System, ENOMEM);
  }
  stage_ = Stage::Handshaking;
  // The first step is made without waiting, because a TLS client speaks first and the peer sends
  // nothing until it has.
  handshake();
}

void SocketStream::handshake() {
  const TlsSession::Step step = session_->handshake();
  if (step == TlsSession::Step::Failed) return failTls();
  if (step != TlsSession::Step::Done) {
    handshakeWantsWrite_ = step == TlsSession::Step::WantWrite;
    return;
  }
  stage_ = Stage::Open;
  wasOpen_ = true;
  deadline_ = -1;
  // The handshake's last flight may still wait for the socket.
  flush();
}

// ---- Failing ---------------------------------------------------------------------------

void SocketStream::fail(Failure failure, int sysError) {
  // The first failure is the one kept; later ones do not overwrite its reason.
  if (stage_ == Stage::Failed || stage_ == Stage::Closed) return;
  stage_ = Stage::Failed;
  failure_ = failure;
  sysError_ = sysError;
  deadline_ = -1;
}

void SocketStream::failTls() {
  // Copied out because close() destroys the session, and the reason must outlive it.
  const TlsSession::Failed& f = session_->failure();
  detail_ = f.detail;
  verifyError_ = f.verifyError;
  alert_ = f.alert;
  fail(f.failure, f.sysError);
}

// ---- Watching --------------------------------------------------------------------------

short SocketStream::events() const {
  switch (stage_) {
    case Stage::Connecting: return POLLOUT;
    case Stage::Handshaking: return handshakeWantsWrite_ ? POLLOUT : POLLIN;
    case Stage::Open: {
      // With reading off, unread bytes stay in the kernel and TCP in time slows the peer.
      short e = reading_ ? POLLIN : 0;
      if (readWantsWrite_) e |= POLLOUT;
      // A TLS write that needs the peer's bytes waits for POLLIN even with reading off. POLLOUT
      // would return at once on a writable socket and make the caller spin.
      if (pendingOut() > 0 && !held_) e |= writeWantsRead_ ? POLLIN : POLLOUT;
      return e;
    }
    default: return 0;
  }
}

int SocketStream::msLeft() const {
  if (deadline_ < 0 || (stage_ != Stage::Connecting && stage_ != Stage::Handshaking)) return -1;
  const int64_t left = deadline_ - SteadyNs();
  // Rounded up: 400000 ns left gives 1 ms. Rounding down would give 0 and a busy loop until the
  // deadline.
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
      // While reading is on, a hang-up is left to read(), which first takes the bytes still
      // waiting and then meets the end.
      if ((revents & POLLHUP) && !reading_) return fail(Failure::Closed);
      if (readWantsWrite_ && session_) {
        // A read that had to write first (a TLS key update): done by reading.
        readWantsWrite_ = session_->settle() == TlsSession::Step::WantWrite;
      }
      flush();
      break;
    default: break;
  }
  // Checked after the step, so a connection that completes in this call wins over a deadline just
  // passed.
  if ((stage_ == Stage::Connecting || stage_ == Stage::Handshaking) && deadline_ >= 0 && SteadyNs() >= deadline_)
    fail(Failure::TimedOut);
}

// ---- Reading ---------------------------------------------------------------------------

size_t SocketStream::read(uint8_t* to, size_t n) {
  // Zero means nothing now or a failure; the stage tells which. An empty request must stop here,
  // since recv() would return 0 for it and readRaw() would take that as the peer's close.
  if (stage_ != Stage::Open || n == 0) return 0;
  const size_t got = session_ ? readTls(to, n) : readRaw(to, n);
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
  size_t got = 0;
  switch (session_->read(to, n, got)) {
    case TlsSession::Step::Done: return got;
    case TlsSession::Step::WantRead: return 0;
    // Makes events() ask for POLLOUT, and advance() then settles the read.
    case TlsSession::Step::WantWrite: readWantsWrite_ = true; return 0;
    case TlsSession::Step::Failed: failTls(); return 0;
  }
  return 0;
}

// Bytes the session already took off the socket raise no POLLIN, so the caller has to ask here
// before it waits in poll.
bool SocketStream::readPending() const { return stage_ == Stage::Open && session_ && session_->pending(); }

// ---- Writing ---------------------------------------------------------------------------

bool SocketStream::write(const uint8_t* bytes, size_t n, size_t limit) {
  if (stage_ != Stage::Open) return false;
  if (n == 0) return true;
  // All or nothing: with 80 bytes pending and a limit of 100, 20 more are queued and 30 are
  // refused whole.
  if (pendingOut() + n > limit) return false;
  if (outAt_ > 0 && outAt_ == out_.size()) {
    out_.clear();
    outAt_ = 0;
  }
  // This may move the buffer, so a TLS write being repeated can get the same bytes at another
  // address, with more behind them.
  out_.insert(out_.end(), bytes, bytes + n);
  flush();
  // True means queued, not sent; the flush may even have failed the stream.
  return true;
}

void SocketStream::setOutputHeld(bool held) {
  held_ = held;
  if (!held && stage_ == Stage::Open) flush();
}

// Sent bytes are passed over by outAt_, not erased: after 600 of 1000 the next try starts at
// offset 600 with 400 left. The buffer is emptied once all are sent.
void SocketStream::flush() {
  while (!held_ && stage_ == Stage::Open && outAt_ < out_.size()) {
    const uint8_t* at = out_.data() + outAt_;
    const size_t left = out_.size() - outAt_;
    if (session_) {
      size_t took = 0;
      const TlsSession::Step step = session_->write(at, left, took);
      if (step == TlsSession::Step::Done) {
        outAt_ += took;
        writeWantsRead_ = false;
        continue;
      }
      if (step == TlsSession::Step::Failed) return failTls();
      writeWantsRead_ = step == TlsSession::Step::WantRead;
      return;
    }
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed could raise SIGPIPE and
    // end the process; now it is an EPIPE error.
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
  // Linux gives these three in microseconds.
  return TcpFigures{info.tcpi_rtt, info.tcpi_rttvar, info.tcpi_rto};
}

std::string SocketStream::peerCertificate() const { return session_ ? session_->peerCertificate() : std::string(); }

std::string SocketStream::peerAddress() const {
  if (fd_ < 0) return {};
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    // Brackets keep the port apart from the address's own colons, as in [::1]:80.
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
  inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
}

// ---- Closing ---------------------------------------------------------------------------

void SocketStream::close() {
  if (fd_ < 0) {
    // Failed is kept through a close, so the reason can still be read afterwards.
    if (stage_ != Stage::Failed) stage_ = Stage::Closed;
    return;
  }
  if (stage_ == Stage::Open) {
    // Held output gets one last try; what the socket does not take at once is dropped.
    held_ = false;
    flush();
    if (session_ && stage_ == Stage::Open) session_->shutdown();
    ::shutdown(fd_, SHUT_WR);
    // Bytes left unread would make the close a reset, which may cost the
    // peer what it has not read yet of ours.
    uint8_t sink[4096];
    // At most 16 reads of 4096 bytes, 64 KiB, and none that waits, so a peer that keeps sending
    // cannot hold up the close.
    for (int i = 0; i < 16 && recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
  }
  // Released while the descriptor it was opened on is still valid.
  session_.reset();
  ::close(fd_);
  fd_ = -1;
  if (stage_ != Stage::Failed) stage_ = Stage::Closed;
  out_.clear();
  outAt_ = 0;
}

SocketStream::~SocketStream() { close(); }

}  // namespace pc
