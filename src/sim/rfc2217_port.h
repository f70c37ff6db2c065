#pragma once
// One COM port of the simulated machine served on the network as an RFC 2217
// server (sonaria-sim --listen), the way a terminal server serves an
// adapter's cable: the client's baud rate and format are the program's side
// of the wire, so a byte crossing in a format the machine does not use
// arrives damaged, as on the ptys, and the client hears of it as framing
// errors (parity errors where only the parity differs). Its DTR, RTS and
// BREAK reach the device, so a DTR low or a break really resets the module
// bus's receivers. Every client, setting and control change is an event
// line. A client that goes away leaves the machine as it was: the line
// returns to the machine's own format with DTR and RTS high, BREAK off.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/lines/line.h"
#include "platform/lines/net_url.h"
#include "platform/lines/rfc2217_server.h"
#include "sim/event.h"
#include "sim/pollable.h"
#include "sim/reply_lines.h"
#include "sim/tap_point.h"

namespace sim {

class Rfc2217Port : public pc::LineEndpoint, public Pollable {
 public:
  using EventLog = sim::EventLog;

  Rfc2217Port(int com, const pc::LineFormat& machineFormat)
      : com_(com), machine_(machineFormat), client_(machineFormat) {}
  ~Rfc2217Port() override = default;
  Rfc2217Port(const Rfc2217Port&) = delete;
  Rfc2217Port& operator=(const Rfc2217Port&) = delete;

  // `lineLabel` non-empty: the device answers in CR-terminated lines, each
  // logged under that label as it goes out.
  void connect(pc::LineBackend& device, EventLog log, std::string lineLabel);
  // Starts serving on `where` (port 0: one the system picks); `signature`
  // answers a client that asks who serves it.
  bool listen(const pc::LineUrl& where, const std::string& signature, std::string& error);
  void close();
  // What listen had to remark on the set-up (a TLS key file others can read).
  const std::string& setUpNote() const { return setUpNote_; }

  uint16_t port() const { return server_ ? server_->port() : 0; }
  // Tells `tap` what crosses the line from now on, stamped with `clock`'s
  // time: the client's bytes as sent, the machine's as received.
  void setTap(pc::LineTap* tap, const pc::Clock& clock);
  // The live view's header: the client and what it set, or that none is there.
  std::string describe() const;

  // A byte from the machine's device whose stop bit leaves now.
  void receive(uint8_t byte, const pc::LineFormat& format) override;
  void setModemInputs(bool, bool, bool, bool) override {}

  // Pollable: the server's sockets, watched by the sim's loop itself; what
  // the client did reaches the device.
  int pollFd() const override { return -1; }
  short pollEvents() const override { return 0; }
  std::string serve(short) override { return {}; }
  void pollFds(std::vector<pollfd>& fds) const override {
    if (server_) server_->watch(fds);
  }
  int msLeft() const override { return server_ ? server_->msLeft() : -1; }
  std::string serveFds(const pollfd* fds, size_t n) override {
    if (server_) server_->serve(fds, n);
    return {};
  }

 private:
  void log(const std::string& text) const {
    if (log_) log_(Event::LineChanged(com_, "COM" + std::to_string(com_) + " " + text));
  }
  void fromClient(const std::vector<uint8_t>& bytes);
  void setFormat(const pc::LineFormat& format);
  void setControl(bool dtr, bool rts);
  void setBreak(bool on);
  // Why a byte between the client and the machine arrives damaged, in the
  // trace's words, or empty when both use one format.
  std::string misreadWhy(bool fromClient) const;

  int com_;
  pc::LineFormat machine_;
  pc::LineFormat client_;  // what the client set
  bool dtr_ = true, rts_ = true, break_ = false;
  uint64_t lostInBreak_ = 0;
  std::string peer_;
  pc::LineBackend* device_ = nullptr;
  std::unique_ptr<pc::Rfc2217Server> server_;
  std::string setUpNote_;
  EventLog log_;
  TapPoint tap_;
  ReplyLines replies_;
  size_t ahead_ = 0;  // bytes the client has before the machine sends them
};

}  // namespace sim
