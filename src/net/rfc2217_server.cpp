#include "platform/lines/rfc2217_server.h"

#include <gensio/gensio.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <optional>

#include "net/gensio_loop.h"
#include "net/rfc2217_session.h"
#include "net/tls_files.h"
#include "platform/posix.h"

namespace pc {

namespace {

// The library says no more than "OS error" when it cannot listen: the
// system's own words come from trying the same bind here.
std::string ListenFailure(const LineUrl& where, int rv) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(where.port);
  const int r = getaddrinfo(where.host.empty() ? nullptr : where.host.c_str(), port.c_str(), &hints, &found);
  if (r == EAI_SYSTEM) return NetErrorText(GE_OSERR);
  if (r != 0) return "cannot look up '" + where.host + "' (" + gai_strerror(r) + ")";
  std::string why;
  for (const addrinfo* a = found; a && why.empty(); a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = NetErrorText(GE_OSERR);
      break;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0) why = std::strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(found);
  return why.empty() ? NetErrorText(rv) : why;
}

// "ipv4,127.0.0.1,40312" as the library gives it -> "127.0.0.1:40312".
std::string PeerName(gensio* io) {
  char buf[128] = {};
  gensiods len = sizeof buf - 1;
  if (gensio_control(io, GENSIO_CONTROL_DEPTH_FIRST, GENSIO_CONTROL_GET, GENSIO_CONTROL_RADDR, buf, &len) != 0)
    return "a client";
  std::string s(buf, std::strlen(buf));
  const size_t first = s.find(',');
  if (first == std::string::npos) return s;
  const std::string family = s.substr(0, first);
  s = s.substr(first + 1);
  const size_t last = s.rfind(',');
  if (last == std::string::npos) return s;
  const std::string host = s.substr(0, last), port = s.substr(last + 1);
  return (family == "ipv6" ? "[" + host + "]" : host) + ":" + port;
}

// With TLS, the subject of the certificate the client showed, if any:
// " (certificate CN=tech1,O=Service)".
std::string CertificateNote(gensio* io) {
  std::string pem(16384, '\0');
  gensiods len = pem.size();
  if (gensio_control(io, 0, GENSIO_CONTROL_GET, GENSIO_CONTROL_CERT, pem.data(), &len) != 0 || len >= pem.size())
    return {};
  pem.resize(len);
  const std::string subject = CertificateSubject(pem);
  return subject.empty() ? std::string() : " (certificate " + subject + ")";
}

// ---- The server on the owner's loop -------------------------------------------

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr size_t kReadChunk = 16384;
// What one serve() reads of a connection at most, so that a flood from one
// side leaves the loop to the rest.
constexpr size_t kReadPerServe = 65536;
// What a refused connection may send while it is told so before it is cut.
constexpr size_t kRefusedReadMax = 65536;
constexpr char kBusy[] = "line in use\r\n";

// "127.0.0.1:40312", "[::1]:40312".
std::string PeerName(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "a client";
  return a.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + serv : std::string(host) + ":" + serv;
}

// Why a connection ended, in the words the event lines use.
std::string Ended(int err) {
  return err == ECONNRESET || err == EPIPE ? std::string("closed the connection") : std::strerror(err);
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Closes `fd` so that the peer reads what was sent and then the end, not a
// reset: what it sent and nobody read would make the close a reset.
void CloseGently(UniqueFd& fd) {
  if (!fd) return;
  uint8_t buf[kReadChunk];
  for (int i = 0; i < 8 && ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
  }
  ::shutdown(fd.get(), SHUT_WR);
  fd.reset();
}

class SocketRfc2217Server final : public Rfc2217Server, private Rfc2217Session::Events {
 public:
  SocketRfc2217Server(const LineFormat& initial, std::vector<uint32_t> speeds, std::string signature, Handlers h)
      : handlers_(std::move(h)), initial_(initial), speeds_(std::move(speeds)), signature_(std::move(signature)) {}
  ~SocketRfc2217Server() override { close(); }
  SocketRfc2217Server(const SocketRfc2217Server&) = delete;
  SocketRfc2217Server& operator=(const SocketRfc2217Server&) = delete;

  bool start(const LineUrl& where, std::string& error);
  uint16_t port() const override { return port_; }
  void watch(std::vector<pollfd>& fds) const override;
  void serve(const pollfd* fds, size_t n) override;
  void send(const std::vector<uint8_t>& bytes) override;
  void lineErrors(bool framing, bool parity) override;
  void close() override;

 private:
  struct Client {
    UniqueFd fd;
    std::string name;
    Rfc2217Session session;
    std::vector<uint8_t> wire;       // bytes for the client as they go on the wire
    size_t wireSent = 0;             // of `wire`
    std::vector<uint8_t> forClient;  // the line's data held while the client suspends it
    std::string failed;              // a send failed: why, for the next serve()
    size_t unsent() const { return wire.size() - wireSent + forClient.size(); }
  };
  // A connection that is not the client: told the line is in use.
  struct Side {
    UniqueFd fd;
    size_t read = 0;
  };

  void acceptFrom(int listener);
  void take(UniqueFd fd);
  void serveClient(short revents);
  void serveSide(Side& side, short revents);
  void pump();
  void drop(const std::string& why);
  void tell(std::function<void()> task) { tasks_.push_back(std::move(task)); }
  void runTasks();

  // Rfc2217Session::Events, inside feed(): what the client did, handed on
  // once the read is done.
  void data(const uint8_t* bytes, size_t n) override {
    tell([this, b = std::vector<uint8_t>(bytes, bytes + n), generation = toSendGeneration_] {
      if (generation == toSendGeneration_ && handlers_.data) handlers_.data(b);
    });
  }
  void formatChanged(const LineFormat& format) override {
    tell([this, format] {
      if (handlers_.format) handlers_.format(format);
    });
  }
  void controlChanged(bool dtr, bool rts) override {
    tell([this, dtr, rts] {
      if (handlers_.control) handlers_.control(dtr, rts);
    });
  }
  void breakChanged(bool on) override {
    tell([this, on] {
      if (handlers_.lineBreak) handlers_.lineBreak(on);
    });
  }
  void signature(std::string_view text) override {
    tell([this, t = std::string(text)] {
      if (handlers_.signature) handlers_.signature(t);
    });
  }
  void purge(bool received, bool toSend) override {
    size_t dropped = 0;
    if (received && client_) {
      dropped = client_->forClient.size();
      client_->forClient.clear();
    }
    // What the client sent before the purge and the line has not had yet.
    if (toSend) ++toSendGeneration_;
    tell([this, received, toSend, dropped] {
      if (handlers_.purged) handlers_.purged(received, toSend, dropped);
    });
  }
  void flowSuspended(bool suspended) override {
    tell([this, suspended] {
      if (handlers_.flow) handlers_.flow(suspended);
    });
  }

  Handlers handlers_;
  const LineFormat initial_;
  const std::vector<uint32_t> speeds_;
  const std::string signature_;
  std::vector<UniqueFd> listeners_;
  UniqueFd spare_;  // given up to accept (and close) a client when no descriptor is left
  uint16_t port_ = 0;
  std::optional<Client> client_;
  std::deque<Side> sides_;
  std::vector<std::function<void()>> tasks_;
  uint32_t toSendGeneration_ = 0;
  bool closed_ = false;
};

bool SocketRfc2217Server::start(const LineUrl& where, std::string& error) {
  const std::string at = "cannot listen on " + where.host + ":" + std::to_string(where.port) + ": ";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(where.port);
  const int r = getaddrinfo(where.host.empty() ? nullptr : where.host.c_str(), port.c_str(), &hints, &found);
  if (r != 0) {
    error = at + (r == EAI_SYSTEM ? std::strerror(errno)
                                  : "cannot look up '" + where.host + "' (" + gai_strerror(r) + ")");
    return false;
  }
  std::string why;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    UniqueFd fd(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      const int err = errno;
      why = err == EMFILE || err == ENFILE ? std::string("no file descriptor left (") + std::strerror(err) + ")"
                                           : std::strerror(err);
      continue;
    }
    const int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Every address of a name on one port: the first one's, when the system picks it.
    sockaddr_storage addr{};
    std::memcpy(&addr, a->ai_addr, a->ai_addrlen);
    if (port_ != 0) {
      if (addr.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port_);
      if (addr.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port_);
    }
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), a->ai_addrlen) != 0 || ::listen(fd.get(), 16) != 0) {
      why = std::strerror(errno);
      continue;
    }
    if (port_ == 0) {
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    listeners_.push_back(std::move(fd));
  }
  freeaddrinfo(found);
  if (listeners_.empty() || port_ == 0) {
    error = at + (why.empty() ? std::string("no address") : why);
    listeners_.clear();
    return false;
  }
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return true;
}

void SocketRfc2217Server::watch(std::vector<pollfd>& fds) const {
  if (closed_) return;
  for (const UniqueFd& l : listeners_) fds.push_back({l.get(), POLLIN, 0});
  if (client_) {
    short events = 0;
    // A client that reads none of the answers its requests make is not read either.
    if (client_->wire.size() - client_->wireSent <= kOutLimit) events |= POLLIN;
    if (client_->wireSent < client_->wire.size() || !client_->failed.empty()) events |= POLLOUT;
    fds.push_back({client_->fd.get(), events, 0});
  }
  for (const Side& s : sides_) fds.push_back({s.fd.get(), POLLIN, 0});
}

void SocketRfc2217Server::serve(const pollfd* fds, size_t n) {
  for (size_t i = 0; i < n && !closed_; ++i) {
    const pollfd& p = fds[i];
    if (!p.revents) continue;
    if (std::any_of(listeners_.begin(), listeners_.end(), [&](const UniqueFd& l) { return l.get() == p.fd; })) {
      acceptFrom(p.fd);
    } else if (client_ && client_->fd.get() == p.fd) {
      serveClient(p.revents);
    } else {
      const auto side = std::find_if(sides_.begin(), sides_.end(), [&](const Side& s) { return s.fd.get() == p.fd; });
      if (side != sides_.end()) serveSide(*side, p.revents);
    }
  }
  sides_.erase(std::remove_if(sides_.begin(), sides_.end(), [](const Side& s) { return !s.fd; }), sides_.end());
  runTasks();
}

void SocketRfc2217Server::acceptFrom(int listener) {
  for (int i = 0; i < 16 && !closed_; ++i) {
    UniqueFd fd(accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd) {
      take(std::move(fd));
      continue;
    }
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if ((err == EMFILE || err == ENFILE) && spare_) {
      // The client would wait in the queue and keep the loop awake: it is
      // taken with the spare descriptor and closed.
      spare_.reset();
      UniqueFd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)).reset();
      spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      continue;
    }
    return;
  }
}

void SocketRfc2217Server::take(UniqueFd fd) {
  const int one = 1;
  // No Nagle delay: a reply byte must not wait for company.
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string name = PeerName(fd.get());
  if (client_) {
    // One client per line, as one adapter has one cable.
    (void)!::send(fd.get(), kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
    ::shutdown(fd.get(), SHUT_WR);
    if (sides_.size() >= kSideConnections) {
      CloseGently(sides_.front().fd);
      sides_.pop_front();
    }
    sides_.push_back({std::move(fd), 0});
    tell([this, name, holder = client_->name] {
      if (handlers_.refused) handlers_.refused(name, holder);
    });
    return;
  }
  client_.emplace(Client{std::move(fd), name, Rfc2217Session(initial_, speeds_, signature_), {}, 0, {}, {}});
  client_->session.start(client_->wire);
  tell([this, name] {
    if (handlers_.connected) handlers_.connected(name);
  });
  pump();
}

void SocketRfc2217Server::serveSide(Side& side, short revents) {
  if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
  uint8_t buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(side.fd.get(), buf, sizeof buf, 0);
    if (n > 0 && (side.read += static_cast<size_t>(n)) <= kRefusedReadMax) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && WouldBlock(errno)) return;
    // Its end, an error, or more than a refused client has to say.
    return CloseGently(side.fd);
  }
}

void SocketRfc2217Server::serveClient(short revents) {
  Client& c = *client_;
  if (!c.failed.empty()) return drop(c.failed);
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    uint8_t buf[kReadChunk];
    for (size_t got = 0; got < kReadPerServe && c.wire.size() - c.wireSent <= kOutLimit;) {
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
        c.session.feed(buf, static_cast<size_t>(n), *this, c.wire);
        continue;
      }
      if (n == 0) return drop("closed the connection");
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) break;
      return drop(Ended(errno));
    }
  }
  pump();
}

// Writes what the socket takes: answers and the line's data in the order
// they came, the data held while the client suspends it. What is there goes
// in one send.
void SocketRfc2217Server::pump() {
  if (!client_ || !client_->failed.empty()) return;
  Client& c = *client_;
  if (!c.session.suspended() && !c.forClient.empty()) {
    Rfc2217Session::AppendData(c.forClient.data(), c.forClient.size(), c.wire);
    c.forClient.clear();
  }
  while (c.wireSent < c.wire.size()) {
    const ssize_t n = ::send(c.fd.get(), c.wire.data() + c.wireSent, c.wire.size() - c.wireSent, MSG_NOSIGNAL);
    if (n > 0) {
      c.wireSent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && WouldBlock(errno)) break;
    // Dropped from the next serve(): the owner may be inside a handler now.
    c.failed = n < 0 ? Ended(errno) : std::string("closed the connection");
    return;
  }
  if (c.wireSent == c.wire.size()) {
    c.wire.clear();
    c.wireSent = 0;
  } else if (c.wireSent >= kOutLimit) {
    c.wire.erase(c.wire.begin(), c.wire.begin() + static_cast<std::ptrdiff_t>(c.wireSent));
    c.wireSent = 0;
  }
}

void SocketRfc2217Server::drop(const std::string& why) {
  if (!client_) return;
  CloseGently(client_->fd);
  const std::string name = client_->name;
  client_.reset();
  if (!closed_)
    tell([this, name, why] {
      if (handlers_.gone) handlers_.gone(name, why);
    });
}

void SocketRfc2217Server::runTasks() {
  while (!tasks_.empty() && !closed_) {
    std::vector<std::function<void()>> tasks;
    tasks.swap(tasks_);
    for (auto& task : tasks) {
      if (closed_) break;
      task();
    }
  }
}

void SocketRfc2217Server::send(const std::vector<uint8_t>& bytes) {
  if (closed_ || !client_ || bytes.empty()) return;
  Client& c = *client_;
  // A client that takes nothing loses what does not fit.
  if (c.unsent() + bytes.size() > kOutLimit) return;
  if (c.session.suspended())
    c.forClient.insert(c.forClient.end(), bytes.begin(), bytes.end());
  else
    Rfc2217Session::AppendData(bytes.data(), bytes.size(), c.wire);
  pump();
}

void SocketRfc2217Server::lineErrors(bool framing, bool parity) {
  const uint8_t bits = (framing ? rfc2217::kLineFramingError : 0) | (parity ? rfc2217::kLineParityError : 0);
  if (closed_ || !client_ || bits == 0) return;
  client_->session.lineErrors(bits, WallMs(), client_->wire);
  pump();
}

void SocketRfc2217Server::close() {
  if (closed_) return;
  closed_ = true;
  tasks_.clear();
  drop("the server closed");
  for (Side& s : sides_) CloseGently(s.fd);
  sides_.clear();
  // Those still in the queue would get a reset with the listener.
  for (UniqueFd& l : listeners_)
    for (int i = 0; i < 64; ++i) {
      UniqueFd fd(accept4(l.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) break;
      CloseGently(fd);
    }
  listeners_.clear();
  spare_.reset();
}

// ---- TLS, on the network library's thread for now -----------------------------


// What the library's callbacks reach: every object the library calls back
// with holds it (a Hold), so a late callback finds it alive whatever the
// owner has done meanwhile. Its loop-side members are touched on the loop's
// thread only; the handlers and the tasks in `owner` on the owner's.
struct Core : Rfc2217Session::Events, std::enable_shared_from_this<Core> {
  using Handlers = Rfc2217Server::Handlers;
  static constexpr size_t kOutLimit = Rfc2217Server::kOutLimit;

  struct Hold {
    std::shared_ptr<Core> core;
  };

  Core(const LineFormat& start, std::vector<uint32_t> rates, std::string sig, Handlers h, bool withTls)
      : handlers(std::move(h)), initial(start), speeds(std::move(rates)), ourSignature(std::move(sig)), tls(withTls) {}

  // ---- The owner's thread
  OwnerQueue owner;
  Handlers handlers;

  // ---- Either thread: a purge of what the client sent makes what waits in
  // `owner` from before it stale.
  std::atomic<uint32_t> toSendGeneration{0};

  // ---- The loop's thread
  const LineFormat initial;
  const std::vector<uint32_t> speeds;
  const std::string ourSignature;
  const bool tls;
  gensio_accepter* acc = nullptr;
  Hold* accHold = nullptr;
  gensio* client = nullptr;
  std::string peer;
  std::optional<Rfc2217Session> session;
  std::vector<uint8_t> wire;       // bytes for the client as they go on the wire
  size_t wireSent = 0;             // of `wire`
  std::vector<uint8_t> forClient;  // the line's data, not yet in `wire`
  int held = 0;                    // library objects that may still call back
  bool closing = false;
  bool releasedSet = false;
  std::promise<void> released;  // set once closing and nothing is held

  Hold* hold() {
    ++held;
    return new Hold{shared_from_this()};
  }
  // The library will not call back with `h` again.
  static void LetGo(Hold* h) {
    const std::shared_ptr<Core> core = std::move(h->core);
    delete h;
    --core->held;
    core->checkReleased();
  }
  void checkReleased() {
    if (closing && held == 0 && !releasedSet) {
      releasedSet = true;
      released.set_value();
    }
  }

  void tell(LoopTask task) { owner.push(std::move(task)); }

  // ---- Library callbacks
  static int AcceptCb(gensio_accepter*, void* data, int event, void* info) {
    const std::shared_ptr<Core> core = static_cast<Hold*>(data)->core;
    return core->accept(event, static_cast<gensio*>(info));
  }
  static int EventCb(gensio* io, void* data, int event, int err, unsigned char* buf, gensiods* buflen,
                     const char* const*) {
    const std::shared_ptr<Core> core = static_cast<Hold*>(data)->core;
    return core->event(io, event, err, buf, buflen ? *buflen : 0);
  }
  static void ClosedCb(gensio* io, void* data) {
    gensio_free(io);
    LetGo(static_cast<Hold*>(data));
  }
  static void ShutDownCb(gensio_accepter* acc, void* data) {
    gensio_acc_free(acc);
    LetGo(static_cast<Hold*>(data));
  }

  int accept(int event, gensio* io) {
    if (event != GENSIO_ACC_EVENT_NEW_CONNECTION) return GE_NOTSUP;
    gensio_set_callback(io, &EventCb, hold());
    const std::string name = PeerName(io) + (tls ? CertificateNote(io) : std::string());
    if (client || closing) {
      // One client per line, as one adapter has one cable.
      static const char kInUse[] = "line in use\r\n";
      gensiods count = 0;
      if (!closing) gensio_write(io, &count, kInUse, sizeof kInUse - 1, nullptr);
      closeConnection(io);
      if (!closing)
        tell([this, name, holder = peer] {
          if (handlers.refused) handlers.refused(name, holder);
        });
      return 0;
    }
    client = io;
    peer = name;
    session.emplace(initial, speeds, ourSignature);
    wire.clear();
    wireSent = 0;
    forClient.clear();
    session->start(wire);
    gensio_set_read_callback_enable(io, true);
    tell([this, name] {
      if (handlers.connected) handlers.connected(name);
    });
    pump();
    return 0;
  }

  int event(gensio* io, int event, int err, const unsigned char* buf, gensiods len) {
    switch (event) {
      case GENSIO_EVENT_READ:
        if (io != client) return 0;
        if (err != 0) {
          drop(err == GE_REMCLOSE ? "closed the connection" : gensio_err_to_str(err));
          return 0;
        }
        session->feed(buf, len, *this, wire);
        pump();
        return 0;
      case GENSIO_EVENT_WRITE_READY:
        if (io == client) pump();
        return 0;
      default: return GE_NOTSUP;
    }
  }

  void closeConnection(gensio* io) {
    gensio_set_read_callback_enable(io, false);
    gensio_set_write_callback_enable(io, false);
    Hold* h = static_cast<Hold*>(gensio_get_user_data(io));
    if (gensio_close(io, &ClosedCb, h) != 0) {
      gensio_free(io);
      LetGo(h);
    }
  }

  void drop(const std::string& why) {
    if (!client) return;
    closeConnection(client);
    client = nullptr;
    session.reset();
    if (!closing)
      tell([this, name = peer, why] {
        if (handlers.gone) handlers.gone(name, why);
      });
    peer.clear();
  }

  // Writes what the socket takes: answers first, then the line's data
  // unless the client holds it.
  void pump() {
    for (int round = 0; client && round < 2; ++round) {
      if (wireSent == wire.size()) {
        wire.clear();
        wireSent = 0;
        if (session->suspended() || forClient.empty()) break;
        Rfc2217Session::AppendData(forClient.data(), forClient.size(), wire);
        forClient.clear();
      }
      gensiods count = 0;
      const int rv = gensio_write(client, &count, wire.data() + wireSent, wire.size() - wireSent, nullptr);
      if (rv != 0) return drop(std::string("cannot send: ") + gensio_err_to_str(rv));
      wireSent += count;
      if (wireSent < wire.size()) break;
    }
    if (client)
      gensio_set_write_callback_enable(client, wireSent < wire.size() || (!session->suspended() && !forClient.empty()));
  }

  void sendToClient(const std::vector<uint8_t>& bytes) {
    if (!client) return;
    // A client that takes nothing loses what does not fit.
    if (forClient.size() + bytes.size() > kOutLimit) return;
    forClient.insert(forClient.end(), bytes.begin(), bytes.end());
    pump();
  }

  void reportErrors(uint8_t bits) {
    if (!client) return;
    session->lineErrors(bits, WallMs(), wire);
    pump();
  }

  void shutDown() {
    closing = true;
    drop("the server closed");
    if (acc) {
      if (gensio_acc_shutdown(acc, &ShutDownCb, accHold) != 0) {
        gensio_acc_free(acc);
        LetGo(accHold);
      }
      acc = nullptr;
      accHold = nullptr;
    }
    checkReleased();
  }

  // ---- Rfc2217Session::Events, inside feed()
  void data(const uint8_t* bytes, size_t n) override {
    tell([this, b = std::vector<uint8_t>(bytes, bytes + n), generation = toSendGeneration.load()] {
      if (generation == toSendGeneration.load() && handlers.data) handlers.data(b);
    });
  }
  void formatChanged(const LineFormat& format) override {
    tell([this, format] {
      if (handlers.format) handlers.format(format);
    });
  }
  void controlChanged(bool dtr, bool rts) override {
    tell([this, dtr, rts] {
      if (handlers.control) handlers.control(dtr, rts);
    });
  }
  void breakChanged(bool on) override {
    tell([this, on] {
      if (handlers.lineBreak) handlers.lineBreak(on);
    });
  }
  void signature(std::string_view text) override {
    tell([this, t = std::string(text)] {
      if (handlers.signature) handlers.signature(t);
    });
  }
  void purge(bool received, bool toSend) override {
    size_t dropped = 0;
    if (received) {
      dropped = forClient.size();
      forClient.clear();
    }
    if (toSend) ++toSendGeneration;
    tell([this, received, toSend, dropped] {
      if (handlers.purged) handlers.purged(received, toSend, dropped);
    });
  }
  void flowSuspended(bool suspended) override {
    tell([this, suspended] {
      if (handlers.flow) handlers.flow(suspended);
    });
  }
};

// The owner's side: it hands work to the loop and runs what comes back.
// How long close() waits for the library to let go of the connections.
constexpr int kLibraryCloseWaitMs = 5000;

class GensioRfc2217Server final : public Rfc2217Server {
 public:
  GensioRfc2217Server(std::shared_ptr<GensioLoop> loop, std::shared_ptr<Core> core)
      : loop_(std::move(loop)), core_(std::move(core)) {}
  ~GensioRfc2217Server() override { close(); }
  GensioRfc2217Server(const GensioRfc2217Server&) = delete;
  GensioRfc2217Server& operator=(const GensioRfc2217Server&) = delete;

  bool start(const LineUrl& where, std::string& error);
  uint16_t port() const override { return port_; }
  void watch(std::vector<pollfd>& fds) const override {
    if (!closed_) fds.push_back({core_->owner.fd(), POLLIN, 0});
  }
  void serve(const pollfd* fds, size_t n) override {
    if (!closed_ && n > 0 && fds[0].revents) core_->owner.run();
  }
  void send(const std::vector<uint8_t>& bytes) override;
  void lineErrors(bool framing, bool parity) override;
  void close() override;

 private:
  std::shared_ptr<GensioLoop> loop_;
  std::shared_ptr<Core> core_;
  uint16_t port_ = 0;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Rfc2217Server> Rfc2217Server::Listen(const LineUrl& where, const LineFormat& initial, Handlers handlers,
                                                     std::string& error, std::vector<uint32_t> speeds,
                                                     std::string signature) {
  if (!where.tls) {
    auto server = std::make_unique<SocketRfc2217Server>(initial, std::move(speeds), std::move(signature),
                                                        std::move(handlers));
    if (!server->start(where, error)) return nullptr;
    return server;
  }
  std::string why;
  auto loop = GensioLoop::Shared(why);
  if (!loop) {
    error = why;
    return nullptr;
  }
  std::string warning;
  if (const std::string problem = TlsFilesProblem(where.files, true, warning); !problem.empty()) {
    error = "cannot serve TLS on " + where.host + ":" + std::to_string(where.port) + ": " + problem;
    return nullptr;
  }
  if (!warning.empty() && handlers.note) handlers.note(warning);
  auto core = std::make_shared<Core>(initial, std::move(speeds), std::move(signature), std::move(handlers), where.tls);
  if (!core->owner.ok()) {
    error = std::string("cannot create an event descriptor: ") + std::strerror(errno);
    return nullptr;
  }
  auto server = std::make_unique<GensioRfc2217Server>(std::move(loop), std::move(core));
  if (!server->start(where, error)) return nullptr;
  return server;
}

bool GensioRfc2217Server::start(const LineUrl& where, std::string& error) {
  struct Started {
    int rv = 0;
    unsigned port = 0;
  };
  auto started = std::make_shared<std::promise<Started>>();
  std::future<Started> result = started->get_future();
  LineUrl spec = where;
  spec.rfc2217 = false;  // Telnet is spoken here, over plain TCP
  loop_->post([core = core_, os = loop_->os(), text = GensioSpec(spec, true), started] {
    Started s;
    Core::Hold* h = core->hold();
    s.rv = str_to_gensio_accepter(text.c_str(), os, &Core::AcceptCb, h, &core->acc);
    if (s.rv != 0) {
      core->acc = nullptr;
      Core::LetGo(h);
      return started->set_value(s);
    }
    core->accHold = h;
    s.rv = gensio_acc_startup(core->acc);
    char buf[16] = "0";
    gensiods len = sizeof buf;
    if (s.rv == 0 && gensio_acc_control(core->acc, GENSIO_CONTROL_DEPTH_FIRST, GENSIO_CONTROL_GET,
                                        GENSIO_ACC_CONTROL_LPORT, buf, &len) == 0)
      s.port = static_cast<unsigned>(std::atoi(buf));
    started->set_value(s);
  });
  const bool ran = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const Started s = ran ? result.get() : Started{};
  if (!ran || s.rv != 0 || s.port == 0) {
    error = "cannot listen on " + where.host + ":" + std::to_string(where.port) + ": " +
            (!ran   ? std::string("no answer from the network library")
             : s.rv ? ListenFailure(where, s.rv)
                    : "no port");
    close();
    return false;
  }
  port_ = static_cast<uint16_t>(s.port);
  return true;
}

void GensioRfc2217Server::close() {
  if (closed_) return;
  closed_ = true;
  std::future<void> released = core_->released.get_future();
  loop_->post([core = core_] { core->shutDown(); });
  if (released.wait_for(std::chrono::milliseconds(kLibraryCloseWaitMs)) != std::future_status::ready) {
    // The library still holds a connection and will call back on its
    // thread: that thread stays for the rest of the process.
    new std::shared_ptr<GensioLoop>(loop_);
  }
  core_->owner.clear();
  loop_.reset();
}

void GensioRfc2217Server::send(const std::vector<uint8_t>& bytes) {
  if (closed_ || bytes.empty()) return;
  loop_->post([core = core_, bytes] { core->sendToClient(bytes); });
}

void GensioRfc2217Server::lineErrors(bool framing, bool parity) {
  const uint8_t bits = (framing ? rfc2217::kLineFramingError : 0) | (parity ? rfc2217::kLineParityError : 0);
  if (closed_ || bits == 0) return;
  loop_->post([core = core_, bits] { core->reportErrors(bits); });
}

}  // namespace pc
