#include "sim/rfc2217_port.h"

#include <poll.h>

#include "platform/lines/net_module.h"
#include "platform/lines/tty.h"

namespace sim {

namespace {

// A client's signature as an event line may show it: printable ASCII, not too long.
std::string Printable(const std::string& text) {
  constexpr size_t kMax = 80;
  std::string out;
  for (unsigned char c : text.substr(0, kMax)) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  if (text.size() > kMax) out += "...";
  return out;
}

// What a receiver set to `used` reports for a character sent in `sent`: a
// framing error where speed, size or stop bits differ, a parity error where
// the parity does.
void ReportErrors(pc::Rfc2217Server& server, const pc::LineFormat& sent, const pc::LineFormat& used) {
  // Parity is made equal first, so the comparison sees only speed, size and stop bits. With 9600
  // 8N1 sent and 9600 8E1 used, only the parity error is reported.
  pc::LineFormat sameParity = sent;
  sameParity.parity = used.parity;
  server.lineErrors(sameParity != used, sent.parity != used.parity);
}

}  // namespace

void Rfc2217Port::connect(pc::LineBackend& device, EventLog log, std::string lineLabel) {
  device_ = &device;
  log_ = std::move(log);
  replies_.setLabel(std::move(lineLabel));
  device.attach(this);
  // The device gets the current format at once, since setFormat passes on only later changes.
  device.formatChanged(client_);
}

bool Rfc2217Port::listen(const pc::LineUrl& where, const std::string& signature, std::string& error) {
  pc::Rfc2217Server::Handlers h;
  h.connected = [this](const std::string& peer) {
    peer_ = peer;
    log("client " + peer + " connected");
  };
  h.refused = [this](const std::string& peer, const std::string& holder) {
    log("refused " + peer + ": the line is in use by " + holder);
  };
  h.gone = [this](const std::string& peer, const std::string& why) {
    const std::string what = "client " + peer + " gone: " + why;
    log(what);
    tap_.gone(what);
    peer_.clear();
    ahead_ = 0;
    // The next client finds the line as a fresh adapter leaves it.
    setFormat(machine_);
    setControl(true, true);
    setBreak(false);
  };
  h.data = [this](const std::vector<uint8_t>& bytes) { fromClient(bytes); };
  h.format = [this](const pc::LineFormat& f) { setFormat(f); };
  h.control = [this](bool dtr, bool rts) { setControl(dtr, rts); };
  h.lineBreak = [this](bool on) { setBreak(on); };
  h.signature = [this](const std::string& text) { log("client says it is " + Printable(text)); };
  h.flow = [this](bool suspended) {
    log(suspended ? "client holds the machine's bytes" : "client takes the machine's bytes again");
  };
  h.purged = [this](bool, bool, size_t dropped) {
    if (dropped > 0) log("client purged " + std::to_string(dropped) + " bytes that waited for it");
  };
  h.note = [this](const std::string& text) { setUpNote_ = text; };
  server_ = pc::ListenOnNetwork(where, machine_, std::move(h), error, {}, signature);
  return server_ != nullptr;
}

void Rfc2217Port::setTap(pc::LineTap* tap, const pc::Clock& clock) {
  tap_.set(tap, clock);
  // The setters report only changes, so a new tap is told the present state here.
  tap_.format(client_);
  tap_.modemLines(dtr_, rts_);
}

void Rfc2217Port::close() {
  if (server_) server_->close();
}

std::string Rfc2217Port::misreadWhy(bool fromClient) const {
  if (client_ == machine_) return {};
  const pc::LineFormat& sent = fromClient ? client_ : machine_;
  const pc::LineFormat& read = fromClient ? machine_ : client_;
  return "sent at " + pc::FormatName(sent) + ", read at " + pc::FormatName(read);
}

void Rfc2217Port::fromClient(const std::vector<uint8_t>& bytes) {
  if (!device_) return;
  if (break_) {
    // The line is held low: nothing the client sends gets onto it.
    lostInBreak_ += bytes.size();
    return;
  }
  const std::string why = misreadWhy(true);
  for (uint8_t b : bytes) {
    if (why.empty())
      tap_.sent(b);
    else
      tap_.misread(true, b, why);
    // Unlike receive, this applies no damage: the device gets the byte as sent, along with the
    // client's format.
    device_->transmit(b, client_);
  }
  // This end of the wire is the same program: the machine's receiver saw
  // these errors, and the client hears of them as a terminal server's would.
  if (!why.empty() && server_) ReportErrors(*server_, client_, machine_);
}

void Rfc2217Port::setFormat(const pc::LineFormat& format) {
  if (format == client_) return;
  client_ = format;
  tap_.format(format);
  if (!peer_.empty())
    log(format == machine_ ? "client set " + pc::FormatName(format)
                           : "client at " + pc::FormatName(format) + " while the machine speaks " +
                                 pc::FormatName(machine_) + ": what it sends arrives damaged");
  if (device_) device_->formatChanged(format);
}

void Rfc2217Port::setControl(bool dtr, bool rts) {
  if (dtr != dtr_) log(std::string("DTR ") + (dtr ? "high" : "low"));
  if (rts != rts_) log(std::string("RTS ") + (rts ? "high" : "low"));
  // Worked out before the members are overwritten. Both lines go on as a pair even when only one
  // moved.
  const bool changed = dtr != dtr_ || rts != rts_;
  dtr_ = dtr;
  rts_ = rts;
  if (changed) tap_.modemLines(dtr, rts);
  if (changed && device_) device_->setModemLines(dtr, rts);
}

void Rfc2217Port::setBreak(bool on) {
  if (on == break_) return;
  break_ = on;
  if (on) {
    log("break on");
  } else {
    log(lostInBreak_ == 0 ? "break off"
                          : "break off (" + std::to_string(lostInBreak_) + " bytes the client sent meanwhile lost)");
  }
  // Cleared on both edges, after the message has used it: 12 bytes sent during a break are
  // reported once, and the next break counts from zero.
  lostInBreak_ = 0;
  if (device_) device_->setBreak(on);
}

std::string Rfc2217Port::describe() const {
  if (!server_) return "not listening";
  if (peer_.empty()) return ":" + std::to_string(server_->port()) + " waiting for a client";
  return peer_ + " " + pc::FormatName(client_) + (client_ == machine_ ? "" : "!") + (dtr_ ? "" : " DTR low") +
         (rts_ ? "" : " RTS low") + (break_ ? " BREAK" : "");
}

void Rfc2217Port::receive(uint8_t byte, const pc::LineFormat& format) {
  if (format != client_) byte = pc::DamageByte(byte, format, client_);
  if (server_ && !peer_.empty()) {
    // What the machine sends back to back goes to the client in one
    // packet, as its first byte leaves (the client's receiver paces the
    // rest), so that a lost packet delays a reply but never splits it.
    if (ahead_ > 0) {
      --ahead_;
    } else {
      std::vector<uint8_t> out = {byte};
      if (format == client_ && device_) {
        const std::vector<uint8_t> more = device_->backToBack();
        out.insert(out.end(), more.begin(), more.end());
        ahead_ = more.size();
      }
      server_->send(out);
    }
    if (format != client_) ReportErrors(*server_, format, client_);
  }
  if (format == client_)
    tap_.received(byte);
  else
    tap_.misread(false, byte, "sent at " + pc::FormatName(format) + ", read at " + pc::FormatName(client_));
  replies_.add(byte, log_);
}

}  // namespace sim
