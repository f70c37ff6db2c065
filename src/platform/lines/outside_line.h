#pragma once
// What the line backends that lead out of the process (a tty, a network
// connection) share: how they join the PC (its COM port, clock and wait
// loop) and leave it; their remarks, made once each; the machine time at
// which a byte from outside really arrived; and the rule that the far end
// going away ends the program as an unplugged adapter does.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/lines/line.h"
#include "platform/lines/line_clock.h"
#include "platform/lines/line_host.h"
#include "platform/time/clock.h"
#include "platform/time/time.h"

namespace pc {

class LineEndpoint;

class OutsideLine : public LineBackend, public Device {
 public:
  using Notes = std::function<void(const std::string& line)>;
  using GoneHandler = std::function<void(const std::string& message)>;

  ~OutsideLine() override = default;

  // Connects the line to its COM port's UART, joins the host's clock and
  // the fds it serves while waiting. A far end that goes away is told to
  // the host (the PC ends the program with 255), unless setOnGone said
  // otherwise. The line must go, or end, before the host does.
  void plugInto(LineHost& machine);
  // Gives back whatever the line holds outside; idempotent.
  virtual void release() = 0;
  // At the program's end, once the terminal is back: the message of a line
  // whose going ended the program, then release(), and the line leaves the PC.
  void end();

  // Without a PC (tests): the clock that stamps and paces received bytes.
  void setClock(const Clock* clock) { clock_.set(clock); }
  // Where remarks go, one line each without its newline; the console's
  // stderr unless set.
  void setNotes(Notes notes) { notes_ = std::move(notes); }
  // Called once, when the far end has gone.
  void setOnGone(GoneHandler handler) { onGone_ = std::move(handler); }
  // A far end that goes away is reached again for up to `seconds` (0: it is
  // gone at once). Meanwhile the line is silent: what the UART sends is
  // dropped and counted, nothing arrives; the program's own time-outs make
  // of that what they would of a cable pulled and plugged in again.
  void setReconnect(int seconds) { reconnectFor_ = Seconds(seconds); }
  // Whether the far end is away and being reached again.
  bool reconnecting() const { return reconnecting_; }

  int com() const { return com_; }
  bool gone() const { return gone_; }

 protected:
  explicit OutsideLine(int com);

  // "COM1 (/dev/ttyUSB0)", "COM2 (rfc2217://venue:7002)".
  virtual std::string name() const = 0;
  // Once plugged in: the line starts watching what it serves.
  virtual void watch() = 0;
  // Leaves the PC, no longer watching `fd` (-1: none, or no longer); idempotent.
  void unplug(int fd);
  void note(const std::string& text);
  // Each `kind` (one bit) is remarked on once.
  void noteOnce(uint32_t kind, const std::string& text);
  bool noted(uint32_t kind) const { return (noted_ & kind) != 0; }
  // The far end has gone (`why`): marks the line, tells `uart` (whoever
  // records the session sees it there) and the handler.
  void reportGone(const std::string& why, LineEndpoint* uart);

  // Reconnection. lost(): the far end went away; with reconnection on the
  // line goes silent and is to be tried again (true), else it is gone.
  bool lost(const std::string& why, LineEndpoint* uart);
  // A byte the UART sent while the far end was away.
  void notSent() { ++notSent_; }
  // When the line next wants to try (or to give up): kNever when not away.
  Time reconnectEventTime() const;
  // From runEvent: true when it is time for another try (the caller makes
  // it and reports tryFailed() or reached()); at the deadline the line is
  // gone, as without reconnection.
  bool tryDue(Time now, LineEndpoint* uart);
  void tryFailed(Time now);
  void reached(LineEndpoint* uart);

  int com_;
  LineHost* machine_ = nullptr;
  LineClock clock_;
  bool gone_ = false;

 private:
  bool halted_ = false;  // this line's going ended the program
  Time reconnectFor_ = 0;
  bool reconnecting_ = false, trying_ = false;
  Time lostAt_ = 0, deadline_ = kNever, retryAt_ = kNever, backoff_ = 0;
  Time upSince_ = kNever;  // reached again then, and not lost since
  uint32_t flaps_ = 0;     // times the outage's line was reached and went at once
  std::string lostWhy_;
  uint64_t notSent_ = 0;
  std::string goneMessage_;
  uint32_t noted_ = 0;
  Notes notes_;
  GoneHandler onGone_;
};

}  // namespace pc
