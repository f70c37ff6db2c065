#include "platform/lines/rfc2217_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>

#include "net/rfc2217_session.h"
#include "net/socket_stream.h"
#include "net/tls_files.h"
#include "platform/posix.h"

namespace pc {

namespace {

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A line's bytes come a few at a time; a larger buffer on the stack would
// only keep more of every sim's stack resident (a fleet has many).
constexpr size_t kReadChunk = 4096;
// What one serve() reads of the client at most, so that a flood leaves the
// loop to the rest.
constexpr size_t kReadPerServe = 65536;
// How long a TLS client has for its handshake.
constexpr int kHandshakeMs = 10000;
constexpr char kBusy[] = "line in use\r\n";

// Why a connection ended, in the words the event lines use.
std::string Ended(const SocketStream& s) {
  using F = SocketStream::Failure;
  switch (s.failure()) {
    case F::Closed: return "closed the connection";
    case F::System:
      return s.sysError() == ECONNRESET || s.sysError() == EPIPE ? std::string("closed the connection")
                                                                 : std::strerror(s.sysError());
    case F::Alert: return "TLS alert " + std::to_string(s.alert());
    default: return "the TLS session failed";
  }
}

class SocketRfc2217Server final : public Rfc2217Server, private Rfc2217Session::Events {
 public:
  SocketRfc2217Server(const LineFormat& initial, std::vector<uint32_t> speeds, std::string signature, Handlers h,
                      std::shared_ptr<const TlsConfig> tls)
      : handlers_(std::move(h)),
        initial_(initial),
        speeds_(std::move(speeds)),
        signature_(std::move(signature)),
        tls_(std::move(tls)) {}
  ~SocketRfc2217Server() override { close(); }
  SocketRfc2217Server(const SocketRfc2217Server&) = delete;
  SocketRfc2217Server& operator=(const SocketRfc2217Server&) = delete;

  bool start(const LineUrl& where, std::string& error);
  uint16_t port() const override { return port_; }
  void watch(std::vector<pollfd>& fds) const override;
  int msLeft() const override;
  void serve(const pollfd* fds, size_t n) override;
  void send(const std::vector<uint8_t>& bytes) override;
  void lineErrors(bool framing, bool parity) override;
  void close() override;

 private:
  struct Client {
    std::unique_ptr<SocketStream> stream;
    std::string name;
    Rfc2217Session session;
    std::vector<uint8_t> forClient;  // the line's data held while the client suspends it
  };

  void acceptFrom(int listener);
  // A connection that is through its TLS handshake (or has none).
  void take(std::unique_ptr<SocketStream> stream);
  void serveClient(short revents);
  // Hands the stream what came from the session (answers, data).
  void put(const std::vector<uint8_t>& bytes, size_t limit = SIZE_MAX);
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
  const std::shared_ptr<const TlsConfig> tls_;
  std::vector<UniqueFd> listeners_;
  UniqueFd spare_;  // given up to accept (and close) a client when no descriptor is left
  uint16_t port_ = 0;
  std::optional<Client> client_;
  std::deque<std::unique_ptr<SocketStream>> handshaking_;
  std::vector<uint8_t> answers_;  // what one feed() has to say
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
    error =
        at + (r == EAI_SYSTEM ? std::strerror(errno) : "cannot look up '" + where.host + "' (" + gai_strerror(r) + ")");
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
    // A client that reads none of the answers its requests make is not read either.
    SocketStream& s = *client_->stream;
    s.setReading(s.pendingOut() <= kOutLimit);
    short events = s.events();
    // A failed stream, or TLS records already taken in: served at once (the
    // socket is writable), not when the client next sends.
    if (s.failed() || (s.reading() && s.readPending())) events |= POLLOUT;
    fds.push_back({s.fd(), events, 0});
  }
  for (const auto& s : handshaking_) fds.push_back({s->fd(), s->events(), 0});
}

int SocketRfc2217Server::msLeft() const {
  int soonest = -1;
  for (const auto& s : handshaking_)
    if (const int left = s->msLeft(); left >= 0 && (soonest < 0 || left < soonest)) soonest = left;
  return soonest;
}

void SocketRfc2217Server::serve(const pollfd* fds, size_t n) {
  for (size_t i = 0; i < n && !closed_; ++i) {
    const pollfd& p = fds[i];
    if (!p.revents) continue;
    if (std::any_of(listeners_.begin(), listeners_.end(), [&](const UniqueFd& l) { return l.get() == p.fd; })) {
      acceptFrom(p.fd);
    } else if (client_ && client_->stream->fd() == p.fd) {
      serveClient(p.revents);
    } else {
      for (auto& s : handshaking_)
        if (s && s->fd() == p.fd) s->advance(p.revents);
    }
  }
  // Handshakes that ended, well or not, or ran out of time.
  for (auto& s : handshaking_) {
    if (s->msLeft() == 0) s->advance();
    if (s->open())
      take(std::move(s));
    else if (s->failed())
      s.reset();
  }
  handshaking_.erase(std::remove(handshaking_.begin(), handshaking_.end(), nullptr), handshaking_.end());
  runTasks();
}

void SocketRfc2217Server::acceptFrom(int listener) {
  for (int i = 0; i < 16 && !closed_; ++i) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      auto stream = SocketStream::Accept(fd, tls_, kHandshakeMs);
      if (stream->stage() != SocketStream::Stage::Handshaking) {
        take(std::move(stream));
        continue;
      }
      if (handshaking_.size() >= kSideConnections) handshaking_.pop_front();
      handshaking_.push_back(std::move(stream));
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

void SocketRfc2217Server::take(std::unique_ptr<SocketStream> stream) {
  if (!stream->open()) return;
  std::string name = stream->peerAddress();
  if (name.empty()) name = "a client";
  if (stream->tls()) {
    // The subject of the certificate the client showed, if any.
    const std::string subject = CertificateSubject(stream->peerCertificate());
    if (!subject.empty()) name += " (certificate " + subject + ")";
  }
  if (client_) {
    // One client per line, as one adapter has one cable.
    stream->write(reinterpret_cast<const uint8_t*>(kBusy), sizeof kBusy - 1);
    stream->close();
    tell([this, name, holder = client_->name] {
      if (handlers_.refused) handlers_.refused(name, holder);
    });
    return;
  }
  client_.emplace(Client{std::move(stream), name, Rfc2217Session(initial_, speeds_, signature_), {}});
  answers_.clear();
  client_->session.start(answers_);
  put(answers_);
  tell([this, name] {
    if (handlers_.connected) handlers_.connected(name);
  });
}

void SocketRfc2217Server::serveClient(short revents) {
  SocketStream& s = *client_->stream;
  s.advance(revents);
  uint8_t buf[kReadChunk];
  for (size_t got = 0; client_ && s.open() && s.reading() && (got < kReadPerServe || s.readPending());) {
    const size_t n = s.read(buf, sizeof buf);
    if (n == 0) break;
    got += n;
    answers_.clear();
    client_->session.feed(buf, n, *this, answers_);
    put(answers_);
    if (!client_->session.suspended() && !client_->forClient.empty()) send({});  // resumed: what was held
    s.setReading(s.pendingOut() <= kOutLimit);
  }
  if (client_ && s.failed()) drop(Ended(s));
}

void SocketRfc2217Server::put(const std::vector<uint8_t>& bytes, size_t limit) {
  if (!client_ || bytes.empty()) return;
  // A failure shows at the next serve(), from the stream's own events.
  client_->stream->write(bytes.data(), bytes.size(), limit);
}

void SocketRfc2217Server::drop(const std::string& why) {
  if (!client_) return;
  client_->stream->close();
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
  if (closed_ || !client_ || (bytes.empty() && client_->forClient.empty())) return;
  Client& c = *client_;
  // A client that takes nothing loses what does not fit.
  if (c.stream->pendingOut() + c.forClient.size() + bytes.size() > kOutLimit) return;
  if (c.session.suspended()) {
    c.forClient.insert(c.forClient.end(), bytes.begin(), bytes.end());
    return;
  }
  // What the machine sent back to back leaves in one send, now.
  std::vector<uint8_t> wire;
  if (!c.forClient.empty()) {
    Rfc2217Session::AppendData(c.forClient.data(), c.forClient.size(), wire);
    c.forClient.clear();
  }
  Rfc2217Session::AppendData(bytes.data(), bytes.size(), wire);
  put(wire);
}

void SocketRfc2217Server::lineErrors(bool framing, bool parity) {
  const uint8_t bits = (framing ? rfc2217::kLineFramingError : 0) | (parity ? rfc2217::kLineParityError : 0);
  if (closed_ || !client_ || bits == 0) return;
  answers_.clear();
  client_->session.lineErrors(bits, WallMs(), answers_);
  put(answers_);
}

void SocketRfc2217Server::close() {
  if (closed_) return;
  closed_ = true;
  tasks_.clear();
  drop("the server closed");
  for (auto& s : handshaking_) s->close();
  handshaking_.clear();
  // Those still in the queue would get a reset with the listener.
  for (UniqueFd& l : listeners_)
    for (int i = 0; i < 64; ++i) {
      const int fd = accept4(l.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      SocketStream::Accept(fd, nullptr, 0)->close();
    }
  listeners_.clear();
  spare_.reset();
}

}  // namespace

std::unique_ptr<Rfc2217Server> Rfc2217Server::Listen(const LineUrl& where, const LineFormat& initial, Handlers handlers,
                                                     std::string& error, std::vector<uint32_t> speeds,
                                                     std::string signature) {
  std::shared_ptr<const TlsConfig> tls;
  if (where.tls) {
    const std::string at = "cannot serve TLS on " + where.host + ":" + std::to_string(where.port) + ": ";
    std::string warning;
    if (const std::string problem = TlsFilesProblem(where.files, true, warning); !problem.empty()) {
      error = at + problem;
      return nullptr;
    }
    std::string why;
    if (!(tls = TlsConfig::Server(where.files, why))) {
      error = at + why;
      return nullptr;
    }
    if (!warning.empty() && handlers.note) handlers.note(warning);
  }
  auto server = std::make_unique<SocketRfc2217Server>(initial, std::move(speeds), std::move(signature),
                                                      std::move(handlers), std::move(tls));
  if (!server->start(where, error)) return nullptr;
  return server;
}

}  // namespace pc
