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
#include "platform/time/clock.h"
#include "platform/lines/line_clock.h"
#include "platform/time/time.h"

namespace pc {

class Machine;
class LineEndpoint;

class OutsideLine : public LineBackend, public Device {
 public:
  using Notes = std::function<void(const std::string& line)>;
  using GoneHandler = std::function<void(const std::string& message)>;

  ~OutsideLine() override = default;

  // Connects the line to its COM port's UART, joins the PC's clock and the
  // fds it serves while waiting. A far end that goes away halts the PC with
  // code 255, unless setOnGone said otherwise; one going while the exit
  // hooks of another's going run (both lines led to one machine) is no news.
  // The line must go, or end, before the PC does.
  void plugInto(Machine& machine);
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

  int com_;
  Machine* machine_ = nullptr;
  LineClock clock_;
  bool gone_ = false;

 private:
  bool halted_ = false;  // this line's going ended the program
  std::string goneMessage_;
  uint32_t noted_ = 0;
  Notes notes_;
  GoneHandler onGone_;
};

}  // namespace pc
