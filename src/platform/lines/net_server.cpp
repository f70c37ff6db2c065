/*
 * Runs a gensio accepter for one client and carries work between two threads. start() builds the
 * accepter on the loop's thread, and the library's events then come through Callbacks into the
 * loop... methods, where the client, its settings and its output buffer are handled. News for the
 * owner travels as a closure through loopTell() into owner_ and runs in service(); bytes from the
 * owner go the other way through post(). The library holds a raw pointer to the server, so close()
 * has to wait for unfinished closes before the object goes, and the destructor calls it.
 */
#include "platform/lines/net_server.h"

#include <gensio/gensio.h>
#include <gensio/sergensio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/lines/gensio_loop.h"
#include "platform/lines/tcp_serial_line.h"

namespace pc {

namespace {

class GensioLineServer : public LineServer {
 public:
  GensioLineServer(std::shared_ptr<GensioLoop> loop, const LineFormat& initial, Handlers handlers,
                   std::vector<uint32_t> speeds);
  ~GensioLineServer() override { close(); }
  GensioLineServer(const GensioLineServer&) = delete;
  GensioLineServer& operator=(const GensioLineServer&) = delete;

  bool start(const LineUrl& where, std::string& error);
  uint16_t port() const override { return port_; }
  int ownerFd() const override { return owner_.fd(); }
  void service() override { owner_.run(); }
  void send(const std::vector<uint8_t>& bytes) override;
  void close() override;

  // On the loop's thread.
  int loopAccept(int event, void* data);
  int loopEvent(gensio* io, int event, int err, const unsigned char* buf, size_t* len);
  int loopRead(int err, const unsigned char* buf, size_t len);
  int loopFormatRequest(sergensio* sio, int event, unsigned value);
  int loopControlRequest(sergensio* sio, int event, unsigned value);
  void loopReportFormat();
  void loopReportControl();
  void loopDrop(const std::string& why);
  void loopTell(const std::function<void()>& report);
  void loopClose(gensio* io);

  // Atomic because the loop's thread changes it while close() polls it from the caller's thread.
  std::atomic<int> closing_{0};  // closes and shut-downs the library has not finished

 private:
  std::shared_ptr<GensioLoop> loop_;  // null once closed
  OwnerQueue owner_;
  Handlers handlers_;
  LineFormat initial_;
  std::vector<uint32_t> speeds_;
  uint16_t port_ = 0;
  bool closed_ = false;

  std::optional<uint16_t> allowedDivisor(unsigned baud) const;

  // Loop side.
  gensio_accepter* acc_ = nullptr;
  // Null while no client is connected. It also tells live events from late ones: loopEvent()
  // ignores any connection other than this one.
  gensio* client_ = nullptr;
  std::string peer_;
  LineFormat format_;
  bool dtr_ = true, rts_ = true;
  OutBuffer out_;
};

// "ipv4,127.0.0.1,40312" as the library gives it -> "127.0.0.1:40312".
std::string PeerName(gensio* io) {
  // The last byte is kept out of `len`, so the text stays terminated for strlen. The port is cut
  // at the last comma and an IPv6 host gets brackets: "ipv6,::1,40312" becomes "[::1]:40312".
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

// A client's request for one setting: true when it changes `setting`. No
// request (nothing valid asked for) only asks what the setting is.
template <typename T>
bool Change(T& setting, const std::optional<T>& requested) {
  if (!requested || *requested == setting) return false;
  setting = *requested;
  return true;
}

// Nothing for a value out of range, which Change() takes as a mere question. Data size 9 with
// limits 5 to 8 thus leaves the setting alone, and the client is told the old size.
std::optional<uint8_t> InRange(unsigned value, unsigned lo, unsigned hi) {
  if (value < lo || value > hi) return std::nullopt;
  return static_cast<uint8_t>(value);
}

std::optional<bool> Switch(unsigned value, unsigned on, unsigned off) {
  if (value == on) return true;
  if (value == off) return false;
  return std::nullopt;
}

// The library's C callbacks, turned into calls on the server that was registered as `data`.
struct Callbacks {
  static int Accept(gensio_accepter*, void* data, int event, void* info) {
    return static_cast<GensioLineServer*>(data)->loopAccept(event, info);
  }
  static int Event(gensio* io, void* data, int event, int err, unsigned char* buf, gensiods* buflen,
                   const char* const*) {
    // The length goes through a local because `buflen` can be null and gensiods need not be
    // size_t. What loopEvent() leaves in it is reported back as the number of bytes taken.
    size_t len = buflen ? *buflen : 0;
    const int rv = static_cast<GensioLineServer*>(data)->loopEvent(io, event, err, buf, &len);
    if (buflen) *buflen = len;
    return rv;
  }
  static void Closed(gensio* io, void* data) {
    // The count goes down last: once it reaches zero, close() may return and the server may be
    // destroyed, so nothing here may touch it afterwards.
    gensio_free(io);
    --static_cast<GensioLineServer*>(data)->closing_;
  }
  static void ShutDown(gensio_accepter*, void* data) { --static_cast<GensioLineServer*>(data)->closing_; }
};

}  // namespace

std::unique_ptr<LineServer> LineServer::Listen(const LineUrl& where, const LineFormat& initial, Handlers handlers,
                                               std::string& error, std::vector<uint32_t> speeds) {
  std::string why;
  auto loop = GensioLoop::Shared(why);
  if (!loop) {
    error = why;
    return nullptr;
  }
  auto server = std::make_unique<GensioLineServer>(std::move(loop), initial, std::move(handlers), std::move(speeds));
  // On failure the server is destroyed here, and its destructor's close() frees an accepter that
  // was created but could not start.
  if (!server->start(where, error)) return nullptr;
  return server;
}

GensioLineServer::GensioLineServer(std::shared_ptr<GensioLoop> loop, const LineFormat& initial, Handlers handlers,
                                   std::vector<uint32_t> speeds)
    : loop_(std::move(loop)),
      handlers_(std::move(handlers)),
      initial_(initial),
      speeds_(std::move(speeds)),
      format_(initial) {}

bool GensioLineServer::start(const LineUrl& where, std::string& error) {
  int rv = 0;
  unsigned port = 0;
  const bool ran = loop_->call(
      [&] {
        LineUrl spec = where;
        spec.rfc2217 = true;
        rv = str_to_gensio_accepter(GensioSpec(spec).c_str(), loop_->os(), &Callbacks::Accept, this, &acc_);
        if (rv == 0) rv = gensio_acc_startup(acc_);
        if (rv != 0) return;
        char buf[16] = "0";
        gensiods len = sizeof buf;
        // The port is read back rather than copied from `where`, since a requested port 0 means
        // the system picked one. If the reading fails, `port` stays 0 and start() fails.
        if (gensio_acc_control(acc_, GENSIO_CONTROL_DEPTH_FIRST, GENSIO_CONTROL_GET, GENSIO_ACC_CONTROL_LPORT, buf,
                               &len) == 0)
          port = static_cast<unsigned>(std::atoi(buf));
      },
      5000);
  if (!ran || rv != 0 || port == 0) {
    error = "cannot listen on " + where.host + ":" + std::to_string(where.port) + ": " +
            (!ran ? std::string("no answer from the network library") : rv ? gensio_err_to_str(rv) : "no port");
    return false;
  }
  port_ = static_cast<uint16_t>(port);
  return true;
}

// Works in three steps: start the closes on the loop's thread, wait for their callbacks, then free
// the accepter there. The client's `gone` handler is not called for a close from this side.
void GensioLineServer::close() {
  if (closed_) return;
  closed_ = true;
  loop_->call(
      [this] {
        if (client_) {
          loopClose(client_);
          client_ = nullptr;
        }
        if (acc_) {
          // Counted before the call, because the callback may run as soon as the shutdown is
          // accepted. A refused shutdown brings no callback, so the count is taken back at once.
          ++closing_;
          if (gensio_acc_shutdown(acc_, &Callbacks::ShutDown, this) != 0) --closing_;
        }
      },
      1000);
  // The library finishes closing on its thread; give it a moment.
  for (int i = 0; i < 100 && closing_ > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  loop_->call(
      [this] {
        if (acc_) gensio_acc_free(acc_);
        acc_ = nullptr;
      },
      1000);
  // Only now, as the call above still needs the loop. From here on closed_ keeps send() away from
  // the null pointer.
  loop_.reset();
  owner_.clear();
}

void GensioLineServer::send(const std::vector<uint8_t>& bytes) {
  if (closed_ || bytes.empty()) return;
  // The bytes are captured by value, since the caller's vector may be gone when the loop gets to
  // them. Whether a client is there is decided on the loop's thread, where client_ changes.
  loop_->post([this, bytes] {
    if (!client_) return;
    // A client that takes nothing loses what does not fit.
    out_.add(bytes.data(), bytes.size(), kOutLimit);
    if (out_.flush(client_) != 0) loopDrop("cannot send");
  });
}

// Takes over `io`: it is freed in Callbacks::Closed when the close finishes, or right here when
// the close cannot start. The caller must not use it afterwards.
void GensioLineServer::loopClose(gensio* io) {
  ++closing_;
  if (gensio_close(io, &Callbacks::Closed, this) != 0) {
    gensio_free(io);
    --closing_;
  }
}

// Closures passed here hold copies of loop state such as the peer or format, because that state
// may have changed by the time service() runs them.
void GensioLineServer::loopTell(const std::function<void()>& report) { owner_.push(report); }

int GensioLineServer::loopAccept(int event, void* info) {
  if (event != GENSIO_ACC_EVENT_NEW_CONNECTION) return GE_NOTSUP;
  gensio* io = static_cast<gensio*>(info);
  const std::string peer = PeerName(io);
  if (client_) {
    // One client per line, as one adapter has one cable.
    static const char kBusy[] = "line in use\r\n";
    gensiods count = 0;
    // A courtesy only: neither the result nor the count is looked at, and the connection is closed
    // either way. The present client's state is left untouched.
    gensio_write(io, &count, kBusy, sizeof kBusy - 1, nullptr);
    loopClose(io);
    const std::string holder = peer_;
    loopTell([this, peer, holder] {
      if (handlers_.refused) handlers_.refused(peer, holder);
    });
    return 0;
  }
  client_ = io;
  peer_ = peer;
  // Settings and unsent output of the previous client are dropped before events are enabled, so
  // that nothing of them reaches the new one.
  format_ = initial_;
  dtr_ = rts_ = true;
  out_.clear();
  gensio_set_callback(io, &Callbacks::Event, this);
  gensio_set_read_callback_enable(io, true);
  loopTell([this, peer] {
    if (handlers_.connected) handlers_.connected(peer);
  });
  return 0;
}

void GensioLineServer::loopDrop(const std::string& why) {
  if (!client_) return;
  gensio* io = client_;
  // Cleared before the close, so that events still coming for this connection fail the test in
  // loopEvent(), and a second loopDrop() does nothing.
  client_ = nullptr;
  gensio_set_read_callback_enable(io, false);
  gensio_set_write_callback_enable(io, false);
  loopClose(io);
  const std::string peer = peer_;
  peer_.clear();
  loopTell([this, peer, why] {
    if (handlers_.gone) handlers_.gone(peer, why);
  });
}

int GensioLineServer::loopEvent(gensio* io, int event, int err, const unsigned char* buf, size_t* len) {
  if (io != client_) {
    *len = 0;
    return 0;
  }
  switch (event) {
    case GENSIO_EVENT_READ:
      // `*len` is left as it came, which tells the library that the whole buffer was taken;
      // loopRead() copies it all.
      return loopRead(err, buf, *len);
    case GENSIO_EVENT_WRITE_READY:
      if (out_.flush(io) != 0) loopDrop("cannot send");
      return 0;
    default: {
      // For serial events `buf` points to an unsigned, not to text. Other events get 0, and those
      // that neither request method knows end as GE_NOTSUP.
      const unsigned value = (buf && event >= SERGENSIO_EVENT_BASE) ? *reinterpret_cast<const unsigned*>(buf) : 0;
      return loopFormatRequest(gensio_to_sergensio(io), event, value);
    }
  }
}

int GensioLineServer::loopRead(int err, const unsigned char* buf, size_t len) {
  if (err != 0) {
    loopDrop(err == GE_REMCLOSE ? "closed the connection" : gensio_err_to_str(err));
    return 0;
  }
  std::vector<uint8_t> bytes(buf, buf + len);
  loopTell([this, bytes] {
    if (handlers_.data) handlers_.data(bytes);
  });
  return 0;
}

// Requests with value 0 only ask what the line is set to; the owner
// hears of changes only. Every request is answered with what the line keeps.
int GensioLineServer::loopFormatRequest(sergensio* sio, int event, unsigned value) {
  switch (event) {
    case GENSIO_EVENT_SER_BAUD:
      // Each setting comes as a request of its own but is reported as a whole format. Going from 8
      // bits without parity to 7 with even parity gives two reports, the first with 7 bits and
      // still no parity.
      if (Change(format_.divisor, allowedDivisor(value))) loopReportFormat();
      sergensio_baud(sio, format_.baud(), nullptr, nullptr);
      return 0;
    case GENSIO_EVENT_SER_DATASIZE:
      if (Change(format_.dataBits, InRange(value, 5, 8))) loopReportFormat();
      sergensio_datasize(sio, format_.dataBits, nullptr, nullptr);
      return 0;
    case GENSIO_EVENT_SER_PARITY:
      if (Change(format_.parity, ParityFromCode(value))) loopReportFormat();
      sergensio_parity(sio, ParityCode(format_.parity), nullptr, nullptr);
      return 0;
    case GENSIO_EVENT_SER_STOPBITS:
      if (Change(format_.stopBits, InRange(value, 1, 2))) loopReportFormat();
      sergensio_stopbits(sio, format_.stopBits, nullptr, nullptr);
      return 0;
    default:
      return loopControlRequest(sio, event, value);
  }
}

int GensioLineServer::loopControlRequest(sergensio* sio, int event, unsigned value) {
  switch (event) {
    case GENSIO_EVENT_SER_DTR:
      // Both signals start on for a new client, so a first request to switch DTR on is answered
      // but not reported.
      if (Change(dtr_, Switch(value, SERGENSIO_DTR_ON, SERGENSIO_DTR_OFF))) loopReportControl();
      sergensio_dtr(sio, dtr_ ? SERGENSIO_DTR_ON : SERGENSIO_DTR_OFF, nullptr, nullptr);
      return 0;
    case GENSIO_EVENT_SER_RTS:
      if (Change(rts_, Switch(value, SERGENSIO_RTS_ON, SERGENSIO_RTS_OFF))) loopReportControl();
      sergensio_rts(sio, rts_ ? SERGENSIO_RTS_ON : SERGENSIO_RTS_OFF, nullptr, nullptr);
      return 0;
    case GENSIO_EVENT_SER_FLOWCONTROL:
      // Flow control and break are not kept as settings: whatever was asked, the answer is none
      // and off.
      sergensio_flowcontrol(sio, SERGENSIO_FLOWCONTROL_NONE, nullptr, nullptr);
      return 0;
    case GENSIO_EVENT_SER_SBREAK:
      sergensio_sbreak(sio, SERGENSIO_BREAK_OFF, nullptr, nullptr);
      return 0;
    case GENSIO_EVENT_SER_MODEMSTATE:
      sergensio_modemstate(sio, 0);  // nothing to report: the machine has no modem outputs
      return 0;
    case GENSIO_EVENT_SER_LINESTATE:
      sergensio_linestate(sio, 0);
      return 0;
    default:
      return GE_NOTSUP;
  }
}

// A rate the line cannot be set to, or one outside the speeds given, is refused.
std::optional<uint16_t> GensioLineServer::allowedDivisor(unsigned baud) const {
  // With speeds 9600 and 19200, a request for 38400 gives nothing, so a line at 9600 stays there
  // and answers 9600. An empty list leaves only the divisor test.
  const uint16_t div = DivisorForBaud(baud);
  if (div == 0 || (!speeds_.empty() && std::find(speeds_.begin(), speeds_.end(), baud) == speeds_.end()))
    return std::nullopt;
  return div;
}

void GensioLineServer::loopReportFormat() {
  const LineFormat f = format_;
  loopTell([this, f] {
    if (handlers_.format) handlers_.format(f);
  });
}

void GensioLineServer::loopReportControl() {
  const bool d = dtr_, r = rts_;
  loopTell([this, d, r] {
    if (handlers_.control) handlers_.control(d, r);
  });
}

}  // namespace pc
