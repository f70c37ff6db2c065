#pragma once
// One TCP connection on non-blocking sockets, inside TLS or not,
// for an owner that runs it from its own wait loop: no thread, no library
// loop. The owner watches fd() for events() (they change as the connection
// moves on: connecting, a handshake that wants to write, output the socket
// did not take yet, reading paused) and calls advance() when the fd is
// ready or msLeft() has run out; it reads with read() until that gives
// nothing, and writes with write(), which never blocks: what the socket does
// not take waits here and goes when the fd is writable.
//
// Either end: Connect() a host by name or address (IPv4 or IPv6, each
// address the name has in turn), or take an Accept()ed fd. Both with
// TCP_NODELAY, so a small write leaves as one segment at once. With TLS the
// client checks the server's certificate against a CA file (or the system's
// store) and then that it is made out to the host it was asked for, and
// shows its own certificate when it has one; the server shows its
// certificate and, with a CA file, takes only clients with one from it.
//
// A connection that failed says how (failure()); the texts for people are
// the owner's, who knows what it was trying to do. The TLS session is the
// TLS module's (net/tls.h), which a TlsConfig brings.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/tls.h"
#include "platform/lines/net_url.h"

namespace pc {

// TCP's own view of a connection (TCP_INFO), in microseconds.
struct TcpFigures {
  uint32_t rttUs = 0;     // smoothed round trip
  uint32_t rttVarUs = 0;  // its variation
  uint32_t rtoUs = 0;     // how long a lost segment waits before it is sent again
};

class SocketStream {
 public:
  enum class Stage : uint8_t { Connecting, Handshaking, Open, Failed, Closed };
  using Failure = StreamFailure;

  // Where a client connects to: `host` is also what the server's
  // certificate must name. Resolve() fills `addresses`.
  struct Peer {
    std::string host;
    uint16_t port = 0;
    std::vector<sockaddr_storage> addresses;
  };
  // Looks `peer.host` up (this blocks while a resolver is asked): 0, or
  // getaddrinfo's error (EAI_SYSTEM: errno says).
  static int Resolve(Peer& peer);

  // Starts connecting to `peer` (looked up first when it has no addresses),
  // with TLS when `tls` is a client set-up. The connection and its TLS
  // session must come about within `timeoutMs`. Never null: a failure at
  // once is a stream in Stage::Failed.
  static std::unique_ptr<SocketStream> Connect(Peer peer, std::shared_ptr<const TlsConfig> tls, int timeoutMs);
  // Takes an accepted `fd` (owned from now on), with TLS when `tls` is a
  // server set-up, whose handshake must end within `timeoutMs`.
  static std::unique_ptr<SocketStream> Accept(int fd, std::shared_ptr<const TlsConfig> tls, int timeoutMs);

  ~SocketStream();
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // The socket; -1 once closed. It may change while connecting (the next
  // address of a name): an owner compares after each call.
  int fd() const { return fd_; }
  // What to watch fd() for now (POLLIN, POLLOUT); 0 once failed or closed.
  short events() const;
  // Milliseconds until the connect or handshake time limit runs out (then
  // call advance()); -1 when there is none running.
  int msLeft() const;
  // Moves the connection on: the connect, the handshake, output that
  // waits. `revents`: what the owner's poll reported (0: unknown).
  void advance(short revents = 0);

  Stage stage() const { return stage_; }
  bool open() const { return stage_ == Stage::Open; }
  bool failed() const { return stage_ == Stage::Failed; }
  Failure failure() const { return failure_; }
  int sysError() const { return sysError_; }
  int lookupError() const { return lookupError_; }
  long verifyError() const { return verifyError_; }
  int alert() const { return alert_; }
  // The TLS library's own words on a failure (for a log, never shown as they are).
  const std::string& detail() const { return detail_; }
  bool tls() const { return session_ != nullptr || tls_ != nullptr; }
  // The connection (with TLS: the session, its checks passed) came about.
  bool wasOpen() const { return wasOpen_; }
  // The peer's data has arrived (with TLS: inside the session).
  bool heard() const { return heard_; }

  // Up to `n` of the peer's bytes; 0 when there are none now, or the
  // connection has ended (failed() then says so, after every byte before
  // the end was read).
  size_t read(uint8_t* to, size_t n);
  // Whether read() has bytes without the fd becoming readable again (TLS
  // records already taken in); read on before waiting.
  bool readPending() const;
  // Whether the owner takes the peer's bytes now; without, POLLIN is not
  // watched for (its flow control: the peer's sending stops when the
  // socket's buffers are full).
  void setReading(bool on) { reading_ = on; }
  bool reading() const { return reading_; }

  // Sends `n` bytes, as one segment where the socket takes them whole; what
  // it does not take waits. False, taking nothing, when more than `limit`
  // bytes would then wait, or the connection is not open.
  bool write(const uint8_t* bytes, size_t n, size_t limit = SIZE_MAX);
  size_t pendingOut() const { return out_.size() - outAt_; }
  // Holds output back (it waits here) until released.
  void setOutputHeld(bool held);

  // TCP's figures now; nothing without a connection or where the kernel does not tell.
  std::optional<TcpFigures> tcpFigures() const;
  // The peer's certificate in PEM (TLS with one shown), else empty.
  std::string peerCertificate() const;
  // "127.0.0.1:5000", "[::1]:5000"; empty without a connection.
  std::string peerAddress() const;

  // Ends the connection in order: what waits gets one more try, TLS says
  // close_notify, no more is sent, and the socket is closed. Idempotent.
  void close();

 private:
  SocketStream() = default;
  void startConnect();
  void finishConnect();
  void connected();
  void handshake();
  void flush();
  void fail(Failure failure, int sysError = 0);
  void failTls();
  size_t readRaw(uint8_t* to, size_t n);
  size_t readTls(uint8_t* to, size_t n);

  int fd_ = -1;
  Stage stage_ = Stage::Connecting;
  Failure failure_ = Failure::None;
  int sysError_ = 0, lookupError_ = 0, alert_ = 0;
  long verifyError_ = 0;
  std::string detail_;
  bool wasOpen_ = false, heard_ = false;

  Peer peer_;
  size_t nextAddress_ = 0;
  int64_t deadline_ = -1;  // steady clock, ns; -1: none
  std::shared_ptr<const TlsConfig> tls_;
  std::unique_ptr<TlsSession> session_;
  bool handshakeWantsWrite_ = false;
  bool readWantsWrite_ = false, writeWantsRead_ = false;
  bool reading_ = true;
  bool held_ = false;
  std::vector<uint8_t> out_;
  size_t outAt_ = 0;
};

}  // namespace pc
