#include "platform/lines/rfc2217_server.h"

#include <gensio/gensio.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>

#include "net/gensio_loop.h"
#include "net/rfc2217_session.h"
#include "net/tls_files.h"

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

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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
      static const char kBusy[] = "line in use\r\n";
      gensiods count = 0;
      if (!closing) gensio_write(io, &count, kBusy, sizeof kBusy - 1, nullptr);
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
class GensioRfc2217Server final : public Rfc2217Server {
 public:
  GensioRfc2217Server(std::shared_ptr<GensioLoop> loop, std::shared_ptr<Core> core)
      : loop_(std::move(loop)), core_(std::move(core)) {}
  ~GensioRfc2217Server() override { close(); }
  GensioRfc2217Server(const GensioRfc2217Server&) = delete;
  GensioRfc2217Server& operator=(const GensioRfc2217Server&) = delete;

  bool start(const LineUrl& where, std::string& error);
  uint16_t port() const override { return port_; }
  int ownerFd() const override { return core_->owner.fd(); }
  void service() override {
    if (!closed_) core_->owner.run();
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
  std::string why;
  auto loop = GensioLoop::Shared(why);
  if (!loop) {
    error = why;
    return nullptr;
  }
  if (where.tls) {
    std::string warning;
    if (const std::string problem = TlsFilesProblem(where.files, true, warning); !problem.empty()) {
      error = "cannot serve TLS on " + where.host + ":" + std::to_string(where.port) + ": " + problem;
      return nullptr;
    }
    if (!warning.empty() && handlers.note) handlers.note(warning);
  }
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
  if (released.wait_for(std::chrono::milliseconds(kCloseWaitMs)) != std::future_status::ready) {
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
