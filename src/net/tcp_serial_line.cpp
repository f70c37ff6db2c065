#include "net/tcp_serial_line.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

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
  // Made by the TLS module, loaded for this alone: the line is failing anyway.
  const std::string hello = TlsClientHello(url.host);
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

// ---- The connection ---------------------------------------------------------------

namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A failed system call in the system's own words; running out of
// descriptors said plainly.
std::string SystemText(int err) {
  if (err == EMFILE || err == ENFILE) return std::string("no file descriptor left (") + std::strerror(err) + ")";
  return std::strerror(err);
}

std::string CertificateFailure(long verify) {
  switch (verify) {
    case kVerifyExpired: return "the server's certificate has expired";
    case kVerifyRevoked: return "the server's certificate has been revoked";
    default:
      // An issuer the console does not have (a self-signed or foreign-CA
      // certificate), or one not valid yet.
      return "the server's certificate is not from a CA this console trusts (the system's, or the one "
             "--tls-ca names), or is not valid yet";
  }
}

// The server broke off the handshake, or the session at once (with TLS 1.3
// a client certificate is judged after the handshake): it took the
// console's part as wanting. Without a certificate that is the usual
// reason; a server that offers only TLS older than 1.2 (which the console
// does not speak) breaks off too.
std::string RefusalText(const LineUrl& url) {
  return !url.files.cert.empty()
             ? "the server refused the console's certificate (--tls-cert), or offers no TLS 1.2 or later"
             : "the server wants a client certificate and none was given (--tls-cert FILE --tls-key FILE), "
               "or offers no TLS 1.2 or later";
}

// A reset is the server closing too (it closed with the console's bytes unread).
bool ClosedByPeer(const SocketStream& s) {
  return s.failure() == SocketStream::Failure::Closed ||
         (s.failure() == SocketStream::Failure::System && (s.sysError() == ECONNRESET || s.sysError() == EPIPE));
}

// How long TCP's retransmission time-out, once asked, is taken as it was.
constexpr int64_t kRtoFreshNs = 200'000'000;

// Reads at most this much at a time.
constexpr size_t kReadChunk = 4096;

}  // namespace

std::unique_ptr<TcpSerialLine> TcpSerialLine::Open(int com, const LineUrl& url, std::string& error, int timeoutMs) {
  const std::string what = "COM" + std::to_string(com) + " to " + url.text;
  auto fail = [&](const std::string& why) {
    error = "cannot connect " + what + ": " + why;
    return nullptr;
  };
  std::string warning;
  std::shared_ptr<const TlsConfig> tls;
  if (url.tls) {
    if (const std::string why = TlsFilesProblem(url.files, false, warning); !why.empty()) return fail(why);
    std::string why;
    tls = TlsConfig::Client(url.files, why);
    if (!tls) return fail(why);
  }
  SocketStream::Peer peer;
  peer.host = url.host;
  peer.port = url.port;
  // Looked up once: a reconnection in the middle of a session must not
  // stop the machine while a resolver is asked.
  if (const int r = SocketStream::Resolve(peer); r != 0) {
    if (r == EAI_SYSTEM) return fail(SystemText(errno));
    return fail("cannot look up '" + url.host + "' (" + gai_strerror(r) + ")");
  }
  std::unique_ptr<TcpSerialLine> line(new TcpSerialLine(com, url, std::move(peer), std::move(tls)));
  if (!warning.empty()) line->note(line->name() + ": " + warning);
  line->stream_ = SocketStream::Connect(line->peer_, line->tls_, timeoutMs);
  line->askedAt_ = SteadyNs();

  if (!line->waitFor(Stage::Connected, timeoutMs)) {
    if (line->stream_->failed() && line->stream_->failure() != SocketStream::Failure::TimedOut)
      return fail(line->openFailure());
    char text[96];
    std::snprintf(text, sizeof text,
                  url.tls ? "no TLS answer within %d s (does the server speak TLS?)" : "no answer within %d s",
                  (timeoutMs + 999) / 1000);
    return fail(text);
  }
  auto done = [&]() -> std::unique_ptr<TcpSerialLine> {
    line->opening_ = false;
    return std::move(line);
  };
  if (!url.rfc2217) {
    // A server that serves one client at a time may take the next one's
    // connection and close it again at once.
    line->waitFor(Stage::Confirmed, kSettleMs);
    if (line->stream_->failed()) return fail(line->openFailure());
    return done();
  }
  // The option agreed, the line is taken to be open once the server has
  // reported a state of its line (the modem state asked for on agreeing): a
  // server that serves one client per line takes the next one's connection
  // and closes it again at once, during the telnet negotiation or just
  // after. One that reports nothing is given the line anyway after a while.
  if (!line->waitFor(Stage::Agreed, kAgreeWaitMs)) {
    if (line->stream_->failed() || line->declined_) return fail(line->openFailure());
    // Bytes may still cross; settings wait for the option (said once).
    line->unagreed_ = true;
    return done();
  }
  if (!line->waitFor(Stage::Confirmed, kConfirmWaitMs) && (line->stream_->failed() || line->declined_))
    return fail(line->openFailure());
  return done();
}

bool TcpSerialLine::waitFor(Stage stage, int timeoutMs) {
  const int64_t deadline = SteadyNs() + static_cast<int64_t>(timeoutMs) * 1000000;
  for (;;) {
    if (stream_->failed() || declined_) return false;
    if (stage_ >= stage) return true;
    const int64_t left = deadline - SteadyNs();
    if (left <= 0) return false;
    int wait = static_cast<int>((left + 999999) / 1000000);
    if (const int limit = stream_->msLeft(); limit >= 0) wait = std::min(wait, limit);
    pollfd p{stream_->fd(), stream_->events(), 0};
    if (poll(&p, 1, wait) < 0 && errno != EINTR) return false;
    pump(p.revents != 0 ? p.revents : 0);
  }
}

std::string TcpSerialLine::openFailure() const {
  using Failure = SocketStream::Failure;
  if (spokeTls_) return TlsAdvice(url_);
  if (declined_) return "the server does not speak RFC 2217; use tcp:// for a raw TCP line";
  const SocketStream& s = *stream_;
  // A TLS session that came about and ended before the server said a word:
  // it did not take the console.
  const bool cutOff = url_.tls && s.wasOpen() && !s.heard();
  switch (s.failure()) {
    case Failure::Oversized: return "the server's certificate chain is larger than the console takes (100 KB)";
    case Failure::Certificate: return CertificateFailure(s.verifyError());
    case Failure::WrongName: return "the server's certificate is not made out to " + url_.host;
    case Failure::Alert: return RefusalText(url_);
    case Failure::Handshake:
      if (cutOff) return RefusalText(url_);
      return "the server does not speak TLS (for a plain server, use " +
             std::string(url_.rfc2217 ? "rfc2217://" : "tcp://") + ")";
    case Failure::Closed:
      if (url_.tls && (!s.wasOpen() || cutOff)) return RefusalText(url_);
      if (!url_.tls && AnswersTls(url_, kProbeWaitMs)) return TlsAdvice(url_);
      return "the server closed the connection at once (is the line in use?)";
    case Failure::Lookup: return "cannot look up '" + url_.host + "' (" + gai_strerror(s.lookupError()) + ")";
    case Failure::System:
      if (cutOff) return RefusalText(url_);
      if (ClosedByPeer(s)) return "the server closed the connection at once (is the line in use?)";
      return SystemText(s.sysError());
    default: return SystemText(s.sysError() != 0 ? s.sysError() : EIO);
  }
}

TcpSerialLine::TcpSerialLine(int com, LineUrl url, SocketStream::Peer peer, std::shared_ptr<const TlsConfig> tls)
    : OutsideLine(com), url_(std::move(url)), peer_(std::move(peer)), tls_(std::move(tls)) {
  // The clock need not ask the line at every step: every way in from
  // outside tells it (EventMoves).
  reportsNextEventMoves();
}

TcpSerialLine::~TcpSerialLine() {
  release();
  unplug(-1);
}

uint32_t TcpSerialLine::roundTripMs() const { return roundTrip_; }

uint32_t TcpSerialLine::retransmitMs() const {
  if (!stream_ || !stream_->open()) return 0;
  // Asked for before every reply the bus waits for: the kernel is asked
  // again only now and then (TCP changes it no faster than round trips).
  const int64_t now = SteadyNs();
  if (rtoAskedAt_ == 0 || now - rtoAskedAt_ >= kRtoFreshNs) {
    const auto figures = stream_->tcpFigures();
    rto_ = figures ? (figures->rtoUs + 999) / 1000 : 0;
    rtoAskedAt_ = now;
  }
  return rto_;
}

int TcpSerialLine::ownerFd() const { return stream_ ? stream_->fd() : -1; }

void TcpSerialLine::measured(uint32_t divide) {
  const int64_t ms = (SteadyNs() - askedAt_) / 1000000;
  roundTrip_ = static_cast<uint32_t>(std::max<int64_t>(1, ms / divide));
}

void TcpSerialLine::release() {
  if (released_) return;
  released_ = true;
  in_.clear();
  held_.clear();
  heldDue_ = kNever;
  early_.clear();
  earlyBytes_ = 0;
  dropStream();
}

void TcpSerialLine::dropStream() {
  rtoAskedAt_ = 0;
  if (machine_ && watchedFd_ >= 0) machine_->removeFdWatch(watchedFd_);
  watchedFd_ = -1;
  watchedEvents_ = 0;
  // What the socket has not taken yet gets one more try.
  if (stream_) stream_->close();
}

void TcpSerialLine::watch() {
  const EventMoves moves{*this};
  runEarly();
  syncWatch();
}

void TcpSerialLine::syncWatch() {
  if (!machine_ || opening_) return;
  const bool live = stream_ && !released_ &&
                    (stream_->open() || stream_->stage() == SocketStream::Stage::Connecting ||
                     stream_->stage() == SocketStream::Stage::Handshaking);
  const int fd = live ? stream_->fd() : -1;
  const short events = live ? stream_->events() : 0;
  if (fd != watchedFd_) {
    if (watchedFd_ >= 0) machine_->removeFdWatch(watchedFd_);
    watchedFd_ = fd;
    watchedEvents_ = events;
    if (fd >= 0) machine_->addFdWatch({fd, events, [this](short revents) { pump(revents); }});
  } else if (fd >= 0 && events != watchedEvents_) {
    watchedEvents_ = events;
    machine_->setFdEvents(fd, events);
  }
}

void TcpSerialLine::later(std::function<void()> task) {
  if (opening_) return early_.push_back(std::move(task));
  task();
}

void TcpSerialLine::runEarly() {
  if (opening_ || early_.empty()) return;
  std::vector<std::function<void()>> tasks;
  tasks.swap(early_);
  earlyBytes_ = 0;
  for (auto& task : tasks) task();
}

size_t TcpSerialLine::room() const {
  const size_t waiting = in_.size() + earlyBytes_;
  return waiting >= kInLimit ? 0 : kInLimit - waiting;
}

void TcpSerialLine::service() {
  if (released_) return;
  runEarly();
  pump(0);
}

void TcpSerialLine::pump(short revents) {
  const EventMoves moves{*this};
  if (released_ || !stream_) return;
  const bool wasOpen = stream_->open();
  stream_->advance(revents);
  if (!wasOpen && stream_->open()) opened();
  // Reads when the socket said so (or when asked without being told), and
  // on while TLS holds records already taken in.
  if (stream_->open() && !readPaused_ && (revents == 0 || (revents & (POLLIN | POLLHUP | POLLERR)) || !wasOpen))
    readSome();
  if (stream_->failed()) return failed();
  syncWatch();
}

void TcpSerialLine::opened() {
  stage_ = Stage::Connected;
  measured(tls_ ? 2 : 1);
  if (!url_.rfc2217) {
    later([this] { connected(); });
    return;
  }
  askedAt_ = SteadyNs();
  Bytes hello;
  telnet_->start(hello);
  write(hello, kOutLimit * 2, false);
}

void TcpSerialLine::readSome() {
  uint8_t buf[kReadChunk];
  while (stream_->open()) {
    const size_t want = std::min(sizeof buf, room());
    if (want == 0) {
      // Full: the peer waits (TCP's own flow control) until half has entered.
      readPaused_ = true;
      stream_->setReading(false);
      return;
    }
    const size_t got = stream_->read(buf, want);
    if (got > 0) received(buf, got);
    // A short read drained the socket; TLS may hold more records already.
    if (got < want && !stream_->readPending()) return;
  }
}

void TcpSerialLine::received(const uint8_t* bytes, size_t n) {
  if (!url_.tls && firstBytes_ == 0 && n >= 3) spokeTls_ = LooksLikeTls(bytes, n);
  firstBytes_ += n;
  if (!url_.rfc2217) return arrived(Bytes(bytes, bytes + n));
  Bytes answer;
  std::vector<ComPortEvent> events;
  telnet_->receive(bytes, n, answer, events);
  if (!answer.empty()) write(answer, kOutLimit * 2, false);
  for (const ComPortEvent& e : events) handle(e);
}

void TcpSerialLine::handle(const ComPortEvent& e) {
  switch (e.kind) {
    case ComPortEvent::Data: return arrived(e.bytes);
    case ComPortEvent::Agreed:
      measured(1);
      if (stage_ < Stage::Agreed) stage_ = Stage::Agreed;
      later([this] {
        unagreed_ = false;
        connected();
      });
      return;
    case ComPortEvent::Declined:
      declined_ = true;
      if (!opening_) {
        dropStream();
        lose("the server does not speak RFC 2217 any more");
      }
      return;
    case ComPortEvent::Answer:
      // The answer to the modem mask is a report of the line as good as a
      // notification; the masks are nothing the line needs to hear of.
      if (e.setting == ComSetting::ModemMask || e.setting == ComSetting::LineMask) {
        if (e.setting == ComSetting::ModemMask) stage_ = Stage::Confirmed;
        return;
      }
      later([this, s = e.setting, asked = e.asked, got = e.got] { answered(s, asked, got); });
      return;
    case ComPortEvent::ModemState:
      stage_ = Stage::Confirmed;
      later([this, v = e.value] { modemState(v); });
      return;
    case ComPortEvent::LineState:
      stage_ = Stage::Confirmed;
      later([this, v = e.value] { lineState(v); });
      return;
    case ComPortEvent::Suspend: stream_->setOutputHeld(true); return;
    case ComPortEvent::Resume: stream_->setOutputHeld(false); return;
  }
}

void TcpSerialLine::failed() {
  // Open says why itself.
  if (opening_) return;
  std::string why;
  if (spokeTls_) {
    // A plain line's server that took the console's first bytes for a
    // handshake and gave up on them.
    why = std::string("the server speaks TLS and closed the connection (use ") +
          (url_.rfc2217 ? "rfc2217s://" : "tcps://") + ")";
  } else if (ClosedByPeer(*stream_)) {
    why = "the server closed the connection";
  } else if (stream_->failure() == SocketStream::Failure::System) {
    why = SystemText(stream_->sysError());
  } else {
    why = "the TLS session broke off";
  }
  dropStream();
  stream_.reset();  // acted on once
  lose(why);
}

void TcpSerialLine::write(const Bytes& wire, size_t limit, bool data) {
  if (!stream_ || !stream_->open()) return;
  if (!stream_->write(wire.data(), wire.size(), limit)) {
    if (data) noteDropped();
    return;
  }
  // A send that failed is acted on from the clock, not inside the UART's call.
  if (stream_->failed() && !opening_) failDue_ = clock_.now();
  syncWatch();
}

void TcpSerialLine::ask(ComSetting setting, unsigned value) {
  if (!url_.rfc2217 || !stream_ || !stream_->open()) return;
  Bytes request;
  telnet_->ask(setting, value, request);
  write(request, kOutLimit * 2, false);
}

void TcpSerialLine::startAttempt() {
  dropStream();
  telnet_.emplace();
  stage_ = Stage::Connecting;
  declined_ = false;
  readPaused_ = false;
  spokeTls_ = false;
  firstBytes_ = 0;
  stream_ = SocketStream::Connect(peer_, tls_, kConnectTimeoutMs);
  askedAt_ = SteadyNs();
  attemptDue_ = clock_.now() + Milliseconds(kConnectTimeoutMs);
  if (stream_->failed()) {
    failDue_ = clock_.now();
    return;
  }
  syncWatch();
}

void TcpSerialLine::connected() {
  attemptDue_ = kNever;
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
  attemptDue_ = kNever;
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
  const EventMoves moves{*this};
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
  auto ask = [this](ComSetting s, unsigned v) { this->ask(s, v); };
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
  const EventMoves moves{*this};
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
  auto ask = [this](ComSetting s, unsigned v) { this->ask(s, v); };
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
  if (opening_) {
    earlyBytes_ += bytes.size();
    early_.push_back([this, bytes] { arrived(bytes); });
    return;
  }
  if (gone_ || released_) return;
  // The first byte enters at once, unless the last one did so less than a
  // character time ago; the rest follow at the line's pace.
  const Time at = clock_.now();
  for (uint8_t b : bytes) in_.push(b, at);
}

Time TcpSerialLine::nextEventTime() const {
  return std::min({in_.due(), reconnectEventTime(), heldDue_, failDue_, attemptDue_});
}

void TcpSerialLine::runEvent(Time now) {
  clock_.now();
  if (failDue_ <= now) {
    failDue_ = kNever;
    if (stream_ && stream_->failed() && !released_) failed();
    if (gone_) return;
  }
  if (attemptDue_ <= now) {
    // A reconnection's connect (or handshake, or the server's agreeing)
    // that has not come about in its time: the next try.
    attemptDue_ = kNever;
    if (reconnecting() && !released_) {
      dropStream();
      tryFailed(now);
    }
  }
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
  // Room for half as many again: the connection is read on.
  if (readPaused_ && room() >= kInLimit / 2 && stream_ && stream_->open()) {
    readPaused_ = false;
    stream_->setReading(true);
    readSome();
    if (stream_->failed()) failDue_ = now;
    syncWatch();
  }
  // Framed in what the server set; the UART finds out whether that is its own.
  if (uart_) uart_->receive(byte, line_);
}

// ---- Sending ----------------------------------------------------------------------

void TcpSerialLine::transmit(uint8_t byte, const LineFormat& format) {
  const EventMoves moves{*this};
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
  if (!released_ && !gone_) {
    Bytes wire;
    if (url_.rfc2217)
      ComPortClient::encode(held_.data(), held_.size(), wire);
    else
      wire.swap(held_);
    write(wire, kOutLimit, true);
  }
  held_.clear();
}

}  // namespace pc
