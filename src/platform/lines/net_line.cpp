#include "platform/lines/net_line.h"

#include <gensio/gensio.h>
#include <gensio/sergensio.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/lines/tty.h"
#include "platform/pc/pc.h"

namespace pc {

namespace {

// Remarks made once per line, one bit each.
enum NoteKind : uint32_t {
  kNoteRaw = 1u << 0,
  kNoteRefused = 1u << 1,
  kNoteUnanswered = 1u << 2,
  kNoteNoControl = 1u << 3,
  kNoteOutputDropped = 1u << 4,
  kNoteLineError = 1u << 5,
};

std::string ParityName(unsigned code) {
  switch (code) {
    case SERGENSIO_PARITY_NONE: return "no parity";
    case SERGENSIO_PARITY_ODD: return "odd parity";
    case SERGENSIO_PARITY_EVEN: return "even parity";
    case SERGENSIO_PARITY_MARK: return "mark parity";
    case SERGENSIO_PARITY_SPACE: return "space parity";
    default: return "parity " + std::to_string(code);
  }
}

}  // namespace

// ---- RFC 2217 values ---------------------------------------------------------

unsigned ParityCode(Parity parity) {
  switch (parity) {
    case Parity::Odd: return SERGENSIO_PARITY_ODD;
    case Parity::Even: return SERGENSIO_PARITY_EVEN;
    case Parity::Mark: return SERGENSIO_PARITY_MARK;
    case Parity::Space: return SERGENSIO_PARITY_SPACE;
    case Parity::None: break;
  }
  return SERGENSIO_PARITY_NONE;
}

std::optional<Parity> ParityFromCode(unsigned code) {
  switch (code) {
    case SERGENSIO_PARITY_NONE: return Parity::None;
    case SERGENSIO_PARITY_ODD: return Parity::Odd;
    case SERGENSIO_PARITY_EVEN: return Parity::Even;
    case SERGENSIO_PARITY_MARK: return Parity::Mark;
    case SERGENSIO_PARITY_SPACE: return Parity::Space;
    default: return std::nullopt;
  }
}

uint16_t DivisorForBaud(unsigned baud) {
  if (baud == 0) return 0;
  const unsigned div = (115200u + baud / 2) / baud;
  return static_cast<uint16_t>(std::clamp(div, 1u, 65535u));
}

// ---- Library callbacks (the loop's thread) -------------------------------------------

struct NetLineCallbacks {
  static int Event(gensio*, void* data, int event, int err, unsigned char* buf, gensiods* buflen,
                   const char* const*) {
    size_t len = buflen ? *buflen : 0;
    const int rv = static_cast<NetLine*>(data)->loopEvent(event, err, buf, &len);
    if (buflen) *buflen = len;
    return rv;
  }
  static void Opened(gensio*, int err, void* data) { static_cast<NetLine*>(data)->loopOpened(err); }
  static void Closed(gensio*, void* data) { static_cast<NetLine*>(data)->closed_.set_value(); }
  template <int F>
  static void Done(sergensio*, int err, unsigned val, void* data) {
    static_cast<NetLine*>(data)->loopAnswer(static_cast<NetLine::Field>(F), err, val);
  }
};

// ---- Opening and closing ------------------------------------------------------------

std::unique_ptr<NetLine> NetLine::Open(int com, const LineUrl& url, std::string& error, int timeoutMs) {
  const std::string what = "COM" + std::to_string(com) + " to " + url.text;
  std::string why;
  auto loop = GensioLoop::Shared(why);
  if (!loop) {
    error = "cannot connect " + what + ": " + why;
    return nullptr;
  }
  std::unique_ptr<NetLine> line(new NetLine(com, url, std::move(loop)));
  if (!line->owner_.ok()) {
    error = "cannot connect " + what + ": no event descriptor";
    return nullptr;
  }
  auto result = std::make_shared<std::promise<int>>();
  auto confirmed = std::make_shared<std::promise<int>>();
  std::future<int> opened = result->get_future();
  std::future<int> answered = confirmed->get_future();
  line->loop_->post([l = line.get(), result, confirmed] { l->loopOpen(result, confirmed); });
  if (opened.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
    char text[64];
    std::snprintf(text, sizeof text, "no answer within %d s", (timeoutMs + 999) / 1000);
    error = "cannot connect " + what + ": " + text;
    return nullptr;
  }
  int rv = opened.get();
  // A server that serves one client per line takes the next one's
  // connection and closes it again at once, during the telnet negotiation
  // or just after: the line is only taken to be open once the server has
  // reported a state of its line (the modem state asked for on opening; a
  // refusing one may still send text first). One that reports nothing is
  // given the line anyway after a while. Not a question with an answer to
  // wait for: the library keeps a request the server closes on for good.
  if (rv == 0 && url.rfc2217 &&
      answered.wait_for(std::chrono::milliseconds(std::min(timeoutMs, kConfirmWaitMs))) == std::future_status::ready &&
      answered.get() == GE_REMCLOSE)
    rv = GE_REMCLOSE;
  if (rv != 0) {
    error = "cannot connect " + what + ": " +
            (rv == GE_REMCLOSE ? std::string("the server closed the connection at once (is the line in use?)")
                               : std::string(gensio_err_to_str(rv)));
    return nullptr;
  }
  return line;
}

NetLine::NetLine(int com, LineUrl url, std::shared_ptr<GensioLoop> loop)
    : OutsideLine(com), url_(std::move(url)), loop_(std::move(loop)) {}

NetLine::~NetLine() {
  *alive_ = false;
  if (machine_) {
    machine_->clock().detach(this);
    machine_->removeFdWatch(owner_.fd());
    machine_->attachLine(com_, nullptr);
  }
  release();
}

void NetLine::loopOpen(std::shared_ptr<std::promise<int>> result, std::shared_ptr<std::promise<int>> confirmed) {
  confirming_ = std::move(confirmed);
  const std::string spec = GensioSpec(url_);
  const int rv = str_to_gensio(spec.c_str(), loop_->os(), &NetLineCallbacks::Event, this, &io_);
  if (rv != 0) {
    io_ = nullptr;
    result->set_value(rv);
    return;
  }
  sio_ = gensio_to_sergensio(io_);
  opening_ = std::move(result);
  const int started = gensio_open(io_, &NetLineCallbacks::Opened, this);
  if (started != 0) loopOpened(started);
}

void NetLine::loopOpened(int err) {
  if (err == 0) {
    gensio_set_read_callback_enable(io_, true);
    if (sio_) {
      // What the server should report: the modem inputs and line errors.
      sergensio_modemstate(sio_, SERGENSIO_MODEMSTATE_CTS | SERGENSIO_MODEMSTATE_DSR | SERGENSIO_MODEMSTATE_RI |
                                     SERGENSIO_MODEMSTATE_CD | SERGENSIO_MODEMSTATE_CTS_CHANGED |
                                     SERGENSIO_MODEMSTATE_DSR_CHANGED | SERGENSIO_MODEMSTATE_RI_CHANGED |
                                     SERGENSIO_MODEMSTATE_CD_CHANGED);
      sergensio_linestate(sio_, SERGENSIO_LINESTATE_OVERRUN_ERR | SERGENSIO_LINESTATE_PARITY_ERR |
                                    SERGENSIO_LINESTATE_FRAMING_ERR | SERGENSIO_LINESTATE_BREAK);
    }
  } else {
    loopGone_ = true;
  }
  if (opening_) {
    opening_->set_value(err);
    opening_.reset();
  }
}

void NetLine::loopConfirmed(int err) {
  if (confirming_) {
    confirming_->set_value(err);
    confirming_.reset();
  }
}

bool NetLine::loopAsking() const {
  return std::any_of(std::begin(wants_), std::end(wants_), [](const auto& w) { return !w.empty(); });
}

void NetLine::loopClose(bool evenIfAsking) {
  if (closing_) return;
  // The library neither answers nor frees a control request still on its
  // way when the connection closes: a live server gets to answer first.
  if (io_ && !evenIfAsking && !loopGone_ && loopAsking()) {
    closeWhenAnswered_ = true;
    return;
  }
  closing_ = true;
  if (!io_ || gensio_close(io_, &NetLineCallbacks::Closed, this) != 0) closed_.set_value();
}

void NetLine::release() {
  if (released_) return;
  released_ = true;
  if (machine_) machine_->removeFdWatch(owner_.fd());
  in_.clear();
  // Closing tells the server once it has answered what was asked (a silent
  // one is not waited for long); the library then gets a moment to finish
  // the close before its thread ends.
  std::future<void> closed = closed_.get_future();
  loop_->post([this] { loopClose(false); });
  if (closed.wait_for(std::chrono::milliseconds(kAnswerWaitMs)) != std::future_status::ready) {
    loop_->post([this] { loopClose(true); });
    closed.wait_for(std::chrono::milliseconds(1000));
  }
  loop_->call(
      [this] {
        if (io_) gensio_free(io_);
        io_ = nullptr;
        sio_ = nullptr;
      },
      1000);
  // The loop ends with the last line that used it.
  loop_.reset();
  owner_.clear();
}

void NetLine::plugInto(Machine& machine) {
  machine_ = &machine;
  clock_.set(&machine.clock(), &machine.waiter());
  clock_.now();
  machine.attachLine(com_, this);
  machine.attachDevice(this);
  joinEnd(machine);
  machine.addFdWatch({owner_.fd(), POLLIN, [this, alive = alive_](short) {
                        if (*alive) service();
                      }});
}

void NetLine::service() {
  if (!released_) owner_.run();
}

// ---- Remarks ------------------------------------------------------------------

std::string NetLine::name() const { return "COM" + std::to_string(com_) + " (" + url_.text + ")"; }

void NetLine::lose(const std::string& why) {
  if (gone_ || released_) return;
  in_.clear();
  reportGone(why, uart_);
}

// ---- Line settings ----------------------------------------------------------------

void NetLine::formatChanged(const LineFormat& format) {
  clock_.now();
  format_ = format;
  if (released_ || gone_) return;
  if (!url_.rfc2217) {
    setLineFormat(format);  // whatever the far end runs at, the bytes come as they are
    return;
  }
  // Only what changed is asked for; until the server answers, it is taken
  // to do as asked, and what it refused before stays as it set it.
  const LineFormat was = asked_.value_or(LineFormat{0, 0, 0, Parity::None});
  LineFormat next = line_;
  if (format.divisor != was.divisor) {
    ask(kBaud, format.baud());
    next.divisor = format.divisor;
  }
  if (format.dataBits != was.dataBits) {
    ask(kDataSize, format.dataBits);
    next.dataBits = format.dataBits;
  }
  if (format.parity != was.parity || !asked_) {
    ask(kParity, ParityCode(format.parity));
    next.parity = format.parity;
  }
  if (format.stopBits != was.stopBits) {
    ask(kStopBits, format.stopBits);
    next.stopBits = format.stopBits;
  }
  asked_ = format;
  setLineFormat(next);
}

void NetLine::setLineFormat(const LineFormat& format) {
  line_ = format;
  in_.setCharTime(format.charTime());
}

bool NetLine::setModemLines(bool dtr, bool rts) {
  clock_.now();
  if (released_ || gone_) return false;
  if (!url_.rfc2217) {
    noteOnce(kNoteRaw, name() + " is raw TCP: line settings, DTR and RTS are not passed on");
    return false;
  }
  const int d = dtr ? 1 : 0, r = rts ? 1 : 0;
  if (d != askedDtr_) ask(kDtr, dtr ? SERGENSIO_DTR_ON : SERGENSIO_DTR_OFF);
  if (r != askedRts_) ask(kRts, rts ? SERGENSIO_RTS_ON : SERGENSIO_RTS_OFF);
  askedDtr_ = d;
  askedRts_ = r;
  return true;
}

void NetLine::ask(Field field, unsigned value) {
  loop_->post([this, field, value] { loopAsk(field, value); });
}

void NetLine::loopAsk(Field field, unsigned value) {
  if (!sio_ || loopGone_ || closing_ || closeWhenAnswered_) return;
  wants_[field].push_back(value);
  int rv = 0;
  switch (field) {
    case kBaud: rv = sergensio_baud(sio_, value, &NetLineCallbacks::Done<kBaud>, this); break;
    case kDataSize: rv = sergensio_datasize(sio_, value, &NetLineCallbacks::Done<kDataSize>, this); break;
    case kParity: rv = sergensio_parity(sio_, value, &NetLineCallbacks::Done<kParity>, this); break;
    case kStopBits: rv = sergensio_stopbits(sio_, value, &NetLineCallbacks::Done<kStopBits>, this); break;
    case kDtr: rv = sergensio_dtr(sio_, value, &NetLineCallbacks::Done<kDtr>, this); break;
    case kRts: rv = sergensio_rts(sio_, value, &NetLineCallbacks::Done<kRts>, this); break;
    case kFields: break;
  }
  if (rv != 0) loopAnswer(field, rv, 0);
}

void NetLine::loopAnswer(Field field, int err, unsigned got) {
  if (wants_[field].empty()) return;
  const unsigned want = wants_[field].front();
  wants_[field].pop_front();
  if (closeWhenAnswered_) {
    if (!loopAsking()) loopClose(false);
    return;
  }
  // With several requests of one kind on their way, a server may answer
  // them all with where it ended up: only the answer to the last one tells.
  if (!wants_[field].empty()) return;
  owner_.push([this, field, err, want, got] { answered(field, err, want, got); });
}

void NetLine::answered(Field field, int err, unsigned want, unsigned got) {
  if (gone_ || released_) return;
  const bool control = field == kDtr || field == kRts;
  if (control && (err != 0 || got != want)) {
    // A daemon in front of a pty cannot set them either.
    noteOnce(kNoteNoControl, name() + ": the server does not confirm DTR and RTS" +
                                 (err != 0 ? " (" + std::string(gensio_err_to_str(err)) + ")" : std::string()) +
                                 "; they may not reach the line");
    return;
  }
  if (err != 0) {
    noteOnce(kNoteUnanswered, name() + ": the server did not answer a line setting (" + gensio_err_to_str(err) + ")");
    return;
  }
  if (control || got == want) return;
  std::string asked, set;
  LineFormat server = line_;
  switch (field) {
    case kBaud:
      asked = std::to_string(want) + " baud";
      set = std::to_string(got) + " baud";
      if (const uint16_t div = DivisorForBaud(got)) server.divisor = div;
      break;
    case kDataSize:
      asked = std::to_string(want) + " data bits";
      set = std::to_string(got) + " data bits";
      if (got >= 5 && got <= 8) server.dataBits = static_cast<uint8_t>(got);
      break;
    case kParity:
      asked = ParityName(want);
      set = ParityName(got);
      if (const auto p = ParityFromCode(got)) server.parity = *p;
      break;
    case kStopBits:
      asked = std::to_string(want) + " stop bits";
      set = std::to_string(got) + " stop bits";
      if (got == 1 || got == 2) server.stopBits = static_cast<uint8_t>(got);
      break;
    default: break;
  }
  noteOnce(kNoteRefused, name() + ": the server refused " + asked + " and set " + set + "; the line runs at " +
                             FormatName(server));
  setLineFormat(server);
}

// ---- Receiving ------------------------------------------------------------------

int NetLine::loopEvent(int event, int err, const unsigned char* buf, size_t* len) {
  switch (event) {
    case GENSIO_EVENT_READ: {
      if (loopGone_) {
        *len = 0;
        return 0;
      }
      if (err != 0) {
        loopConfirmed(err);
        loopLose(err == GE_REMCLOSE ? std::string("the server closed the connection")
                                    : std::string(gensio_err_to_str(err)));
        return 0;
      }
      std::vector<uint8_t> bytes(buf, buf + *len);
      if (unread_.fetch_add(bytes.size()) + bytes.size() >= kInLimit) {
        readPaused_ = true;
        gensio_set_read_callback_enable(io_, false);
      }
      owner_.push([this, bytes = std::move(bytes)]() mutable { arrived(std::move(bytes)); });
      return 0;
    }
    case GENSIO_EVENT_WRITE_READY:
      loopFlush();
      return 0;
    case GENSIO_EVENT_SER_MODEMSTATE: {
      loopConfirmed(0);
      const unsigned state = *reinterpret_cast<const unsigned*>(buf);
      owner_.push([this, state] {
        if (uart_ && !gone_ && !released_)
          uart_->setModemInputs(state & SERGENSIO_MODEMSTATE_CTS, state & SERGENSIO_MODEMSTATE_DSR,
                                state & SERGENSIO_MODEMSTATE_RI, state & SERGENSIO_MODEMSTATE_CD);
      });
      return 0;
    }
    case GENSIO_EVENT_SER_LINESTATE: {
      loopConfirmed(0);
      const unsigned state = *reinterpret_cast<const unsigned*>(buf);
      const unsigned errors = state & (SERGENSIO_LINESTATE_OVERRUN_ERR | SERGENSIO_LINESTATE_PARITY_ERR |
                                       SERGENSIO_LINESTATE_FRAMING_ERR | SERGENSIO_LINESTATE_BREAK);
      if (errors != 0) {
        owner_.push([this, errors] {
          std::string what = (errors & SERGENSIO_LINESTATE_FRAMING_ERR)  ? "a framing error"
                             : (errors & SERGENSIO_LINESTATE_PARITY_ERR) ? "a parity error"
                             : (errors & SERGENSIO_LINESTATE_OVERRUN_ERR) ? "an overrun"
                                                                           : "a break";
          noteOnce(kNoteLineError, name() + ": the server reports " + what + " on its serial line");
        });
      }
      return 0;
    }
    default:
      return GE_NOTSUP;
  }
}

void NetLine::arrived(std::vector<uint8_t> bytes) {
  if (gone_ || released_) return;
  // The first byte enters at once, unless the last one did so less than a
  // character time ago; the rest follow at the line's pace.
  const Time at = clock_.now();
  for (uint8_t b : bytes) in_.push(b, at);
}

Time NetLine::nextEventTime() const { return in_.due(); }

void NetLine::runEvent(Time now) {
  clock_.now();
  if (now < in_.due()) return;
  // Behind the wall clock, the bytes due meanwhile follow at twice the
  // line's pace, not all at once (see HostLine::runEvent).
  const uint8_t byte = in_.pop(in_.due(), clock_.now());
  if (unread_.fetch_sub(1) - 1 < kInLimit / 2 && !released_ && readPaused_.exchange(false))
    loop_->post([this] {
      if (io_ && !loopGone_) gensio_set_read_callback_enable(io_, true);
    });
  // Framed in what the server set; the UART finds out whether that is its own.
  if (uart_) uart_->receive(byte, line_);
}

// ---- Sending ----------------------------------------------------------------------

void NetLine::transmit(uint8_t byte, const LineFormat& format) {
  (void)format;  // the far end's serial line runs at what the server set
  clock_.now();
  if (released_ || gone_) return;
  loop_->post([this, byte] { loopSend(byte); });
}

void NetLine::loopSend(uint8_t byte) {
  if (!io_ || loopGone_) return;
  if (!out_.add(&byte, 1, kOutLimit)) {
    owner_.push([this] { noteOnce(kNoteOutputDropped, name() + " is not taking output; bytes are dropped"); });
    return;
  }
  loopFlush();
}

void NetLine::loopFlush() {
  if (!io_ || loopGone_) return;
  if (const int rv = out_.flush(io_); rv != 0) loopLose(gensio_err_to_str(rv));
}

void NetLine::loopLose(const std::string& why) {
  loopGone_ = true;
  gensio_set_read_callback_enable(io_, false);
  gensio_set_write_callback_enable(io_, false);
  owner_.push([this, why] { lose(why); });
}

}  // namespace pc
