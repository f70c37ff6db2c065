#include "net/tcp_serial_line.h"

#include <gensio/gensio.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "net/tls_files.h"
#include "platform/lines/tty.h"

namespace pc {

namespace {

// Remarks made once per line, one bit each.
enum NoteKind : uint32_t {
  kNoteRaw = 1u << 0,
  kNoteRefused = 1u << 1,
  kNoteNoControl = 1u << 3,
  kNoteOutputDropped = 1u << 4,
  kNoteLineError = 1u << 5,
  kNoteUnagreed = 1u << 6,
};

std::string ParityName(unsigned code) {
  switch (code) {
    case rfc2217::kParityNone: return "no parity";
    case rfc2217::kParityOdd: return "odd parity";
    case rfc2217::kParityEven: return "even parity";
    case rfc2217::kParityMark: return "mark parity";
    case rfc2217::kParitySpace: return "space parity";
    default: return "parity " + std::to_string(code);
  }
}

bool NameError(int rv) { return rv >= GE_UNKNOWN_NAME_ERROR && rv <= GE_NAME_NET_NOT_UP; }

// A TLS record's header: content type (change cipher spec, alert,
// handshake, data), then version 3.x.
bool LooksLikeTls(const unsigned char* b, size_t n) {
  return n >= 3 && b[0] >= 0x14 && b[0] <= 0x17 && b[1] == 0x03 && b[2] <= 0x04;
}

// For a plain URL whose server speaks TLS: the same URL inside TLS.
std::string TlsAdvice(const LineUrl& url) {
  const std::string scheme = url.rfc2217 ? "rfc2217" : "tcp";
  const size_t at = url.text.find("://");
  const std::string rest = at == std::string::npos ? url.text : url.text.substr(at + 3);
  return "the server speaks TLS; use " + scheme + "s://" + rest;
}

// Whether the server at `url` answers a TLS hello with a TLS record: asked
// only of a plain line's server that closed the connection at once, which
// a TLS server does with bytes it cannot take for a handshake.
bool AnswersTls(const LineUrl& url, int timeoutMs) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return false;
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  std::string hello;
  if (ssl && in && out) {
    SSL_set_bio(ssl, in, out);
    in = out = nullptr;
    SSL_set_connect_state(ssl);
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
    SSL_do_handshake(ssl);
    char* data = nullptr;
    const long n = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
    if (n > 0) hello.assign(data, static_cast<size_t>(n));
  }
  BIO_free(in);
  BIO_free(out);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (hello.empty()) return false;

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(url.host.c_str(), std::to_string(url.port).c_str(), &hints, &found) != 0) return false;
  bool tls = false;
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) {
    pollfd p{fd, POLLOUT, 0};
    const bool up = (connect(fd, found->ai_addr, found->ai_addrlen) == 0 || errno == EINPROGRESS) &&
                    poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLOUT) &&
                    send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
    unsigned char answer[3];
    size_t got = 0;
    p = {fd, POLLIN, 0};
    while (up && got < sizeof answer && poll(&p, 1, timeoutMs) == 1) {
      const ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    tls = got == sizeof answer && LooksLikeTls(answer, got);
    ::close(fd);
  }
  freeaddrinfo(found);
  return tls;
}

}  // namespace

// ---- RFC 2217 values ---------------------------------------------------------

uint16_t DivisorForBaud(unsigned baud) {
  if (baud == 0) return 0;
  const unsigned div = (115200u + baud / 2) / baud;
  return static_cast<uint16_t>(std::clamp(div, 1u, 65535u));
}

// ---- The connection (the loop's thread) -------------------------------------------

class TcpSerialLine::Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Inbox = TaskQueue<TcpSerialLine&>;
  enum class Stage { Connecting, Connected, Agreed, Confirmed, Failed };
  // Certificate: the server's failed the check (error_ says how);
  // WrongName: it is made out to another host; Handshake: no TLS session
  // came about.
  // Oversized: a handshake message (the certificate chain) beyond what the
  // TLS library takes.
  enum class Failure { None, Error, Closed, Declined, Certificate, WrongName, Handshake, Oversized };

  Connection(GensioLoop::Core& core, bool raw, bool tls, std::string host)
      : core_(core), raw_(raw), tls_(tls), host_(std::move(host)) {}

  // What the line runs, on its thread.
  Inbox inbox;

  // The open's progress, for Open's waits (any thread).
  Stage waitFor(Stage stage, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return stage_ == Stage::Failed || stage_ >= stage; });
    return stage_;
  }
  std::pair<Failure, int> failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {failure_, error_};
  }
  // The handshake ended with an alert from the server: it speaks TLS but
  // refused the console's part.
  bool alerted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return alert_;
  }
  // The connection (with TLS: the session) came about before it failed.
  bool wasOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wasOpen_;
  }
  // A plain line's server answered with a TLS record (an alert, mostly).
  bool spokeTls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return spokeTls_;
  }
  // The round trip seen at connect, ms (0 until known).
  uint32_t roundTripMs() const { return roundTrip_.load(std::memory_order_relaxed); }
  // The server sent something inside the session: it had let the console in.
  bool heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }

  // On the loop's thread, posted by the line.
  void open(const std::string& spec);
  void send(const Bytes& bytes);
  void ask(ComSetting setting, unsigned value);
  // The line has taken `bytes` more into its UART: as many more may come.
  void grant(size_t bytes);
  void close();

 private:
  static int Event(gensio*, void* data, int event, int err, unsigned char* buf, gensiods* buflen, const char* const*) {
    return static_cast<Connection*>(data)->event(event, err, buf, buflen);
  }
  static void Opened(gensio*, int err, void* data) { static_cast<Connection*>(data)->opened(err); }
  static void Closed(gensio*, void* data) { static_cast<Connection*>(data)->letGo(); }

  int event(int event, int err, const unsigned char* buf, gensiods* len);
  void opened(int err);
  // Returns the serial bytes among them.
  size_t received(const unsigned char* buf, size_t n);
  void setReading(bool on);
  void handle(const ComPortEvent& e);
  void flush();
  void lost(Failure failure, int err, const std::string& why);
  void shutDown();
  void letGo();
  void reach(Stage stage);

  // The TLS session is up: the server's certificate names the host.
  bool checkName();

  GensioLoop::Core& core_;
  const bool raw_;
  const bool tls_;
  const std::string host_;
  int certError_ = 0;  // the library's verdict on the server's certificate
  gensio* io_ = nullptr;
  std::shared_ptr<Connection> self_;  // while the library holds io_
  ComPortClient telnet_;
  OutBuffer out_;
  size_t credit_ = kInLimit;  // serial bytes the line has room for
  bool open_ = false, reading_ = true, suspended_ = false;
  bool gone_ = false, closing_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  Stage stage_ = Stage::Connecting;
  Failure failure_ = Failure::None;
  int error_ = 0;
  bool alert_ = false;
  bool wasOpen_ = false;
  bool heard_ = false;
  bool spokeTls_ = false;
  // The round trip: the TCP connect (the TLS handshake's two halved), then
  // the server's answer to the COM port option where there is one.
  std::chrono::steady_clock::time_point asked_;
  std::atomic<uint32_t> roundTrip_{0};
  void measured(uint32_t divide) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked_);
    roundTrip_.store(static_cast<uint32_t>(std::max<int64_t>(1, ms.count() / divide)), std::memory_order_relaxed);
  }
  size_t firstBytes_ = 0;  // of the connection, looked at for a TLS record
};

void TcpSerialLine::Connection::reach(Stage stage) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stage_ == Stage::Failed || stage_ >= stage) return;
  stage_ = stage;
  changed_.notify_all();
}

void TcpSerialLine::Connection::open(const std::string& spec) {
  const int rv = str_to_gensio(spec.c_str(), core_.os(), &Event, this, &io_);
  if (rv != 0) {
    io_ = nullptr;
    return lost(Failure::Error, rv, NetErrorText(rv));
  }
  self_ = shared_from_this();
  asked_ = std::chrono::steady_clock::now();
  core_.hold();
  if (const int started = gensio_open(io_, &Opened, this); started != 0) {
    lost(Failure::Error, started, NetErrorText(started));
    letGo();
  }
}

void TcpSerialLine::Connection::opened(int err) {
  // Closed while opening: the close's report lets go.
  if (closing_) return;
  // Why the ssl layer gave up, as its TLS library put it (classified, never shown).
  const std::string log = TakeLibraryLog();
  if (err != 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      alert_ = log.find(" alert ") != std::string::npos;
    }
    if (tls_ && log.find("excessive message size") != std::string::npos)
      lost(Failure::Oversized, err, NetErrorText(err));
    else if (tls_ && certError_ != 0)
      lost(Failure::Certificate, certError_, NetErrorText(certError_));
    else if (tls_ && err != GE_TIMEDOUT && err != GE_CONNREFUSE && err != GE_HOSTDOWN && err != GE_NOTFOUND &&
             !NameError(err))
      lost(Failure::Handshake, err, NetErrorText(err));
    else
      lost(err == GE_REMCLOSE ? Failure::Closed : Failure::Error, err, NetErrorText(err));
    return letGo();
  }
  open_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wasOpen_ = true;
  }
  // Nothing goes to a server before it has shown it is the one meant.
  if (tls_ && !checkName()) {
    lost(Failure::WrongName, 0, "the server's certificate is made out to another host");
    return;
  }
  reach(Stage::Connected);
  if (raw_) inbox.push([](TcpSerialLine& line) { line.connected(); });
  gensio_set_read_callback_enable(io_, reading_);
  measured(tls_ ? 2 : 1);
  if (!raw_) {
    asked_ = std::chrono::steady_clock::now();
    Bytes hello;
    telnet_.start(hello);
    out_.add(hello.data(), hello.size(), kOutLimit * 2);
    flush();
  }
}

bool TcpSerialLine::Connection::checkName() {
  std::string pem(16384, '\0');
  for (int tries = 0; tries < 2; ++tries) {
    gensiods len = pem.size();
    if (gensio_control(io_, 0, GENSIO_CONTROL_GET, GENSIO_CONTROL_CERT, pem.data(), &len) != 0) return false;
    if (len < pem.size()) {
      pem.resize(len);
      return CertificateNames(pem, host_);
    }
    pem.assign(len + 1, '\0');
  }
  return false;
}

int TcpSerialLine::Connection::event(int event, int err, const unsigned char* buf, gensiods* len) {
  switch (event) {
    case GENSIO_EVENT_POSTCERT_VERIFY:
      // The library's verdict stands; kept to say why it refused.
      certError_ = err;
      return GE_NOTSUP;
    case GENSIO_EVENT_READ:
      if (gone_ || closing_) return 0;
      if (err != 0) {
        lost(err == GE_REMCLOSE ? Failure::Closed : Failure::Error, err,
             err == GE_REMCLOSE ? std::string("the server closed the connection") : NetErrorText(err));
        return 0;
      }
      // Only as much as the line has room for; the library keeps the rest
      // until reading is enabled again.
      *len = std::min<gensiods>(*len, credit_);
      if (const size_t data = received(buf, *len); data > 0) {
        credit_ -= std::min(credit_, data);
        if (credit_ == 0) setReading(false);
      }
      return 0;
    case GENSIO_EVENT_WRITE_READY: flush(); return 0;
    default: return GE_NOTSUP;
  }
}

size_t TcpSerialLine::Connection::received(const unsigned char* buf, size_t n) {
  if (n == 0) return 0;
  if (!tls_ && firstBytes_ == 0 && n >= 3) {
    std::lock_guard<std::mutex> lock(mutex_);
    spokeTls_ = LooksLikeTls(buf, n);
  }
  firstBytes_ += n;
  if (tls_) {
    std::lock_guard<std::mutex> lock(mutex_);
    heard_ = true;
  }
  if (raw_) {
    Bytes bytes(buf, buf + n);
    inbox.push([bytes = std::move(bytes)](TcpSerialLine& line) { line.arrived(bytes); });
    return n;
  }
  Bytes answer;
  std::vector<ComPortEvent> events;
  telnet_.receive(buf, n, answer, events);
  if (!answer.empty()) {
    out_.add(answer.data(), answer.size(), kOutLimit * 2);
    flush();
  }
  size_t data = 0;
  for (const ComPortEvent& e : events) {
    if (e.kind == ComPortEvent::Data) data += e.bytes.size();
    handle(e);
  }
  return data;
}

void TcpSerialLine::Connection::handle(const ComPortEvent& e) {
  switch (e.kind) {
    case ComPortEvent::Data: inbox.push([bytes = e.bytes](TcpSerialLine& line) { line.arrived(bytes); }); return;
    case ComPortEvent::Agreed:
      measured(1);
      reach(Stage::Agreed);
      inbox.push([](TcpSerialLine& line) {
        line.unagreed_ = false;
        line.connected();
      });
      return;
    case ComPortEvent::Declined: return lost(Failure::Declined, 0, "the server does not speak RFC 2217 any more");
    case ComPortEvent::Answer:
      // The answer to the modem mask is a report of the line as good as a
      // notification; the masks are nothing the line needs to hear of.
      if (e.setting == ComSetting::ModemMask || e.setting == ComSetting::LineMask) {
        if (e.setting == ComSetting::ModemMask) reach(Stage::Confirmed);
        return;
      }
      inbox.push([s = e.setting, asked = e.asked, got = e.got](TcpSerialLine& line) { line.answered(s, asked, got); });
      return;
    case ComPortEvent::ModemState:
      reach(Stage::Confirmed);
      inbox.push([v = e.value](TcpSerialLine& line) { line.modemState(v); });
      return;
    case ComPortEvent::LineState:
      reach(Stage::Confirmed);
      inbox.push([v = e.value](TcpSerialLine& line) { line.lineState(v); });
      return;
    case ComPortEvent::Suspend: suspended_ = true; return;
    case ComPortEvent::Resume: suspended_ = false; return flush();
  }
}

void TcpSerialLine::Connection::send(const Bytes& bytes) {
  if (!io_ || gone_ || closing_) return;
  Bytes wire;
  if (raw_)
    wire = bytes;
  else
    rfc2217::AppendData(bytes.data(), bytes.size(), wire);
  if (!out_.add(wire.data(), wire.size(), kOutLimit)) {
    inbox.push([](TcpSerialLine& line) { line.noteDropped(); });
    return;
  }
  flush();
}

void TcpSerialLine::Connection::ask(ComSetting setting, unsigned value) {
  if (raw_ || !io_ || gone_ || closing_) return;
  Bytes request;
  telnet_.ask(setting, value, request);
  out_.add(request.data(), request.size(), kOutLimit * 2);
  flush();
}

void TcpSerialLine::Connection::grant(size_t bytes) {
  credit_ += bytes;
  if (credit_ > 0) setReading(true);
}

void TcpSerialLine::Connection::setReading(bool on) {
  reading_ = on;
  if (io_ && open_ && !gone_ && !closing_) gensio_set_read_callback_enable(io_, on);
}

void TcpSerialLine::Connection::flush() {
  if (!io_ || !open_ || gone_ || suspended_) return;
  if (const int rv = out_.flush(io_); rv != 0)
    lost(rv == GE_REMCLOSE ? Failure::Closed : Failure::Error, rv,
         rv == GE_REMCLOSE ? std::string("the server closed the connection") : NetErrorText(rv));
}

void TcpSerialLine::Connection::lost(Failure failure, int err, const std::string& why) {
  if (gone_) return;
  gone_ = true;
  if (io_ && open_) {
    gensio_set_read_callback_enable(io_, false);
    gensio_set_write_callback_enable(io_, false);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stage_ = Stage::Failed;
    failure_ = failure;
    error_ = err;
    changed_.notify_all();
  }
  // A plain line's server that took the console's first bytes for a
  // handshake and gave up on them.
  std::string said = why;
  if (spokeTls())
    said =
        std::string("the server speaks TLS and closed the connection (use ") + (raw_ ? "tcps://" : "rfc2217s://") + ")";
  inbox.push([said](TcpSerialLine& line) { line.lose(said); });
}

void TcpSerialLine::Connection::close() {
  if (closing_) return;
  closing_ = true;
  if (!io_) return;
  if (!open_) {
    // Still opening (a server that never answers the handshake): closed
    // now, not once the open ends, which may be never.
    if (gensio_close(io_, &Closed, this) != 0) letGo();
    return;
  }
  shutDown();
}

void TcpSerialLine::Connection::shutDown() {
  // What the library has not taken yet has nowhere to go.
  if (!gone_ && !suspended_) out_.flush(io_);
  gensio_set_read_callback_enable(io_, false);
  gensio_set_write_callback_enable(io_, false);
  if (gensio_close(io_, &Closed, this) != 0) letGo();
}

void TcpSerialLine::Connection::letGo() {
  // The library reports nothing more about io_: this may be the last hold.
  std::shared_ptr<Connection> keep = std::move(self_);
  if (io_) gensio_free(io_);
  io_ = nullptr;
  if (keep) core_.letGo();
}

// ---- Opening and closing ------------------------------------------------------------

namespace {

// Why a failed name lookup failed, by asking the resolver itself.
std::string LookupFailure(const std::string& host, int rv) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int r = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (r == 0) {
    freeaddrinfo(found);
    return NetErrorText(rv);
  }
  if (r == EAI_SYSTEM) return NetErrorText(GE_OSERR);
  return "cannot look up '" + host + "' (" + gai_strerror(r) + ")";
}

std::string CertificateFailure(int err) {
  switch (err) {
    case GE_CERTEXPIRED: return "the server's certificate has expired";
    case GE_CERTREVOKED: return "the server's certificate has been revoked";
    default:
      // The library says "certificate not found" for an issuer it does not
      // have (a self-signed or foreign-CA certificate): every TLS 1.2+
      // server shows one.
      return "the server's certificate is not from a CA this console trusts (the system's, or the one "
             "--tls-ca names), or is not valid yet";
  }
}

// A TLS session that did not come about, or that the server ended at once
// (with TLS 1.3 a client certificate is judged after the handshake).
std::string HandshakeFailure(const LineUrl& url, int err, bool alert, bool connected) {
  const bool gaveCert = !url.files.cert.empty();
  if (connected || alert || err == GE_REMCLOSE || err == GE_AUTHREJECT || err == GE_NOCERT) {
    // The server broke off the handshake or the session at once: it took
    // the console's part as wanting. Without a certificate that is the
    // usual reason; a server that offers only TLS older than 1.2 (which
    // the console does not speak) breaks off too.
    return gaveCert ? "the server refused the console's certificate (--tls-cert), or offers no TLS 1.2 or later"
                    : "the server wants a client certificate and none was given (--tls-cert FILE --tls-key FILE), "
                      "or offers no TLS 1.2 or later";
  }
  return "the server does not speak TLS (for a plain server, use " +
         std::string(url.rfc2217 ? "rfc2217://" : "tcp://") + ")";
}

}  // namespace

std::unique_ptr<TcpSerialLine> TcpSerialLine::Open(int com, const LineUrl& url, std::string& error, int timeoutMs) {
  const std::string what = "COM" + std::to_string(com) + " to " + url.text;
  auto fail = [&](const std::string& why) {
    error = "cannot connect " + what + ": " + why;
    return nullptr;
  };
  std::string warning;
  if (url.tls)
    if (const std::string why = TlsFilesProblem(url.files, false, warning); !why.empty()) return fail(why);
  std::string why;
  auto loop = GensioLoop::Shared(why);
  if (!loop) return fail(why);
  auto connection = std::make_shared<Connection>(loop->core(), !url.rfc2217, url.tls, url.host);
  if (!connection->inbox.ok()) return fail(NetErrorText(GE_OSERR));
  std::unique_ptr<TcpSerialLine> line(new TcpSerialLine(com, url, loop, connection));
  if (!warning.empty()) line->note(line->name() + ": " + warning);
  loop->post([connection, spec = ConnectionSpec(url)] { connection->open(spec); });

  using Stage = Connection::Stage;
  using Failure = Connection::Failure;
  auto failed = [&]() -> std::unique_ptr<TcpSerialLine> {
    const auto [kind, err] = connection->failure();
    const bool connected = connection->wasOpen();
    if (connection->spokeTls()) return fail(TlsAdvice(url));
    switch (kind) {
      case Failure::Oversized: return fail("the server's certificate chain is larger than the console takes (100 KB)");
      case Failure::Certificate: return fail(CertificateFailure(err));
      case Failure::WrongName: return fail("the server's certificate is not made out to " + url.host);
      case Failure::Handshake: return fail(HandshakeFailure(url, err, connection->alerted(), false));
      case Failure::Closed:
        if (url.tls && connected && !connection->heard()) return fail(HandshakeFailure(url, err, false, true));
        if (!url.tls && AnswersTls(url, kProbeWaitMs)) return fail(TlsAdvice(url));
        return fail("the server closed the connection at once (is the line in use?)");
      case Failure::Declined: return fail("the server does not speak RFC 2217; use tcp:// for a raw TCP line");
      default:
        if (url.tls && connected && !connection->heard()) return fail(HandshakeFailure(url, err, false, true));
        return fail(NameError(err) ? LookupFailure(url.host, err) : NetErrorText(err));
    }
  };
  Stage stage = connection->waitFor(Stage::Connected, timeoutMs);
  if (stage == Stage::Failed) return failed();
  if (stage < Stage::Connected) {
    char text[96];
    std::snprintf(text, sizeof text,
                  url.tls ? "no TLS answer within %d s (does the server speak TLS?)" : "no answer within %d s",
                  (timeoutMs + 999) / 1000);
    return fail(text);
  }
  if (!url.rfc2217) {
    // A server that serves one client at a time may take the next one's
    // connection and close it again at once.
    if (connection->waitFor(Stage::Failed, kSettleMs) == Stage::Failed) return failed();
    return line;
  }
  // The option agreed, the line is taken to be open once the server has
  // reported a state of its line (the modem state asked for on agreeing): a
  // server that serves one client per line takes the next one's connection
  // and closes it again at once, during the telnet negotiation or just
  // after. One that reports nothing is given the line anyway after a while.
  stage = connection->waitFor(Stage::Agreed, kAgreeWaitMs);
  if (stage == Stage::Failed) return failed();
  if (stage < Stage::Agreed) {
    // Bytes may still cross; settings wait for the option (said once).
    line->unagreed_ = true;
    return line;
  }
  if (connection->waitFor(Stage::Confirmed, kConfirmWaitMs) == Stage::Failed) return failed();
  return line;
}

TcpSerialLine::TcpSerialLine(int com, LineUrl url, std::shared_ptr<GensioLoop> loop,
                             std::shared_ptr<Connection> connection)
    : OutsideLine(com), url_(std::move(url)), loop_(std::move(loop)), connection_(std::move(connection)) {}

TcpSerialLine::~TcpSerialLine() {
  unplug(ownerFd());
  release();
}

uint32_t TcpSerialLine::roundTripMs() const { return connection_ ? connection_->roundTripMs() : 0; }

int TcpSerialLine::ownerFd() const { return connection_ ? connection_->inbox.fd() : -1; }

void TcpSerialLine::release() {
  if (released_) return;
  if (machine_) machine_->removeFdWatch(ownerFd());
  released_ = true;
  in_.clear();
  held_.clear();
  heldDue_ = kNever;
  // The connection closes on the loop's thread and lets go of the library
  // when it reports the close; the loop ends with the last line that used it.
  loop_->post([c = connection_] { c->close(); });
  connection_->inbox.clear();
  connection_.reset();
  loop_.reset();
}

void TcpSerialLine::watch() {
  if (!machine_) return;
  // The line takes its watch away before it goes.
  machine_->addFdWatch({ownerFd(), POLLIN, [this](short) { service(); }});
}

void TcpSerialLine::service() {
  if (released_) return;
  // A task may start another connection; this one lives to the end of the run.
  const std::shared_ptr<Connection> current = connection_;
  current->inbox.run(*this);
}

void TcpSerialLine::startAttempt() {
  if (machine_) machine_->removeFdWatch(ownerFd());
  loop_->post([old = connection_] { old->close(); });
  connection_ = std::make_shared<Connection>(loop_->core(), !url_.rfc2217, url_.tls, url_.host);
  entered_ = 0;
  watch();
  loop_->post([c = connection_, spec = ConnectionSpec(url_)] { c->open(spec); });
}

void TcpSerialLine::connected() {
  if (!reconnecting()) return;
  reached(uart_);
  // The server starts afresh: everything is asked again.
  const int dtr = askedDtr_, rts = askedRts_;
  asked_.reset();
  askedDtr_ = askedRts_ = -1;
  formatChanged(format_);
  if (dtr >= 0) setModemLines(dtr == 1, rts == 1);
}

// ---- Remarks ------------------------------------------------------------------

std::string TcpSerialLine::name() const { return "COM" + std::to_string(com_) + " (" + url_.text + ")"; }

void TcpSerialLine::lose(const std::string& why) {
  if (gone_ || released_) return;
  in_.clear();
  held_.clear();
  heldDue_ = kNever;
  if (reconnecting()) return tryFailed(clock_.now());
  lost(why, uart_);
}

void TcpSerialLine::noteUnagreed() {
  if (unagreed_)
    noteOnce(kNoteUnagreed, name() + ": the server has not taken up the RFC 2217 option; line settings, DTR and "
                                     "RTS wait until it does");
}

void TcpSerialLine::noteDropped() {
  if (!gone_ && !released_) noteOnce(kNoteOutputDropped, name() + " is not taking output; bytes are dropped");
}

// ---- Line settings ----------------------------------------------------------------

void TcpSerialLine::formatChanged(const LineFormat& format) {
  clock_.now();
  format_ = format;
  if (released_ || gone_ || reconnecting()) return;
  if (!url_.rfc2217) {
    setLineFormat(format);  // whatever the far end runs at, the bytes come as they are
    return;
  }
  noteUnagreed();
  // Only what changed is asked for; until the server answers, it is taken
  // to do as asked, and what it refused before stays as it set it.
  const LineFormat was = asked_.value_or(LineFormat{0, 0, 0, Parity::None});
  LineFormat next = line_;
  auto ask = [this](ComSetting s, unsigned v) { loop_->post([c = connection_, s, v] { c->ask(s, v); }); };
  if (format.divisor != was.divisor) {
    ask(ComSetting::Baud, format.baud());
    next.divisor = format.divisor;
  }
  if (format.dataBits != was.dataBits) {
    ask(ComSetting::DataSize, format.dataBits);
    next.dataBits = format.dataBits;
  }
  if (format.parity != was.parity || !asked_) {
    ask(ComSetting::Parity, ParityCode(format.parity));
    next.parity = format.parity;
  }
  if (format.stopBits != was.stopBits) {
    ask(ComSetting::StopSize, format.stopBits);
    next.stopBits = format.stopBits;
  }
  asked_ = format;
  setLineFormat(next);
}

void TcpSerialLine::setLineFormat(const LineFormat& format) {
  line_ = format;
  in_.setCharTime(format.charTime());
}

bool TcpSerialLine::setModemLines(bool dtr, bool rts) {
  clock_.now();
  if (released_ || gone_) return false;
  if (reconnecting() && url_.rfc2217) {
    askedDtr_ = dtr ? 1 : 0;  // asked once the server is back
    askedRts_ = rts ? 1 : 0;
    return true;
  }
  if (!url_.rfc2217) {
    noteOnce(kNoteRaw, name() + " is raw TCP: line settings, DTR and RTS are not passed on");
    return false;
  }
  noteUnagreed();
  const int d = dtr ? 1 : 0, r = rts ? 1 : 0;
  auto ask = [this](ComSetting s, unsigned v) { loop_->post([c = connection_, s, v] { c->ask(s, v); }); };
  if (d != askedDtr_) ask(ComSetting::Dtr, dtr ? rfc2217::kControlDtrOn : rfc2217::kControlDtrOff);
  if (r != askedRts_) ask(ComSetting::Rts, rts ? rfc2217::kControlRtsOn : rfc2217::kControlRtsOff);
  askedDtr_ = d;
  askedRts_ = r;
  return true;
}

void TcpSerialLine::answered(ComSetting setting, unsigned want, unsigned got) {
  if (gone_ || released_ || got == want) return;
  if (setting == ComSetting::Dtr || setting == ComSetting::Rts) {
    // A daemon in front of a pty cannot set them either.
    noteOnce(kNoteNoControl, name() + ": the server does not confirm DTR and RTS; they may not reach the line");
    return;
  }
  std::string asked, set;
  LineFormat server = line_;
  switch (setting) {
    case ComSetting::Baud:
      asked = std::to_string(want) + " baud";
      set = std::to_string(got) + " baud";
      if (const uint16_t div = DivisorForBaud(got)) server.divisor = div;
      break;
    case ComSetting::DataSize:
      asked = std::to_string(want) + " data bits";
      set = std::to_string(got) + " data bits";
      if (got >= 5 && got <= 8) server.dataBits = static_cast<uint8_t>(got);
      break;
    case ComSetting::Parity:
      asked = ParityName(want);
      set = ParityName(got);
      if (const auto p = ParityFromCode(got)) server.parity = *p;
      break;
    case ComSetting::StopSize:
      asked = std::to_string(want) + " stop bits";
      set = std::to_string(got) + " stop bits";
      if (got == 1 || got == 2) server.stopBits = static_cast<uint8_t>(got);
      break;
    default: return;
  }
  noteOnce(kNoteRefused,
           name() + ": the server refused " + asked + " and set " + set + "; the line runs at " + FormatName(server));
  setLineFormat(server);
}

void TcpSerialLine::modemState(unsigned state) {
  if (uart_ && !gone_ && !released_)
    uart_->setModemInputs(state & rfc2217::kModemCts, state & rfc2217::kModemDsr, state & rfc2217::kModemRi,
                          state & rfc2217::kModemCd);
}

void TcpSerialLine::lineState(unsigned state) {
  if (gone_ || released_) return;
  const unsigned errors =
      state & (rfc2217::kLineOverrun | rfc2217::kLineParityError | rfc2217::kLineFramingError | rfc2217::kLineBreak);
  if (errors == 0) return;
  const char* what = (errors & rfc2217::kLineFramingError)  ? "a framing error"
                     : (errors & rfc2217::kLineParityError) ? "a parity error"
                     : (errors & rfc2217::kLineOverrun)     ? "an overrun"
                                                            : "a break";
  noteOnce(kNoteLineError, name() + ": the server reports " + what + " on its serial line");
}

// ---- Receiving ------------------------------------------------------------------

void TcpSerialLine::arrived(const Bytes& bytes) {
  if (gone_ || released_) return;
  // The first byte enters at once, unless the last one did so less than a
  // character time ago; the rest follow at the line's pace.
  const Time at = clock_.now();
  for (uint8_t b : bytes) in_.push(b, at);
}

Time TcpSerialLine::nextEventTime() const { return std::min({in_.due(), reconnectEventTime(), heldDue_}); }

void TcpSerialLine::runEvent(Time now) {
  clock_.now();
  if (heldDue_ <= now) {
    // A character still on the wire comes to transmit() within a character time.
    if (uart_ && uart_->sending().value_or(false))
      heldDue_ = now + heldCharTime_;
    else
      sendHeld();
  }
  if (tryDue(now, uart_)) startAttempt();
  if (gone_ || now < in_.due()) return;
  // Behind the wall clock, the bytes due meanwhile follow at twice the
  // line's pace, not all at once (see TtyLine::runEvent).
  const uint8_t byte = in_.pop(in_.due(), clock_.now());
  // Room for as many again, told in batches.
  if (++entered_ >= kInLimit / 2 && !released_) {
    loop_->post([c = connection_, n = entered_] { c->grant(n); });
    entered_ = 0;
  }
  // Framed in what the server set; the UART finds out whether that is its own.
  if (uart_) uart_->receive(byte, line_);
}

// ---- Sending ----------------------------------------------------------------------

void TcpSerialLine::transmit(uint8_t byte, const LineFormat& format) {
  // The far end's serial line runs at what the server set; the format
  // only tells how long a character takes.
  const Time now = clock_.now();
  if (released_ || gone_) return;
  if (reconnecting()) return notSent();
  // Bytes the UART sends back to back leave in one packet, so that a frame
  // is never split on the way: held while the next one is on the wire, and
  // for a bit time after the last (a driver that waits for the transmitter
  // to empty reloads it within that).
  held_.push_back(byte);
  const std::optional<bool> more = uart_ ? uart_->sending() : std::nullopt;
  if (!more || held_.size() >= kOutLimit / 4) return sendHeld();
  heldCharTime_ = format.charTime();
  heldDue_ = now + (*more ? heldCharTime_ : heldCharTime_ / format.bitsPerChar());
}

void TcpSerialLine::sendHeld() {
  heldDue_ = kNever;
  if (held_.empty()) return;
  if (!released_ && !gone_) loop_->post([c = connection_, bytes = std::move(held_)] { c->send(bytes); });
  held_.clear();
}

}  // namespace pc
