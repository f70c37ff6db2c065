#pragma once
// A technician's view of the simulated machine on a terminal of 80x24 or
// larger (a larger one shows more of the latest events, and more of each): the
// display's four rows, the lamps as bars, the axes, the plate's twelve slots
// and where every CD is, the gripper, the tray and the playing track, and the
// latest events. sonaria-sim draws it when its standard output is a terminal.
#include <termios.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "platform/time/time.h"

namespace sim {

class ModuleBus;
class DriveState;
class Mechanism;

class LiveView {
 public:
  static constexpr int kWidth = 80;
  static constexpr int kHeight = 24;

  LiveView(const ModuleBus& bus, const DriveState& drive, const Mechanism& mechanism);

  // What the header says about a COM line (1 or 2): its pty and the format
  // the program set on it.
  void setLine(int com, const std::string& text);
  // The web view's address (with its token), kept in a row of its own.
  void setWebAddress(const std::string& url) { web_ = url; }
  // An event for the list at the bottom; the oldest ones scroll away.
  void addEvent(pc::Time at, const std::string& text);

  // The screen at machine time `now`: `rows` lines (at least kHeight), each
  // at most `cols` columns wide (at least kWidth; UTF-8, one column per
  // character). The rows beyond kHeight hold more events, the columns
  // beyond kWidth more of each event.
  std::vector<std::string> render(pc::Time now, int rows = kHeight, int cols = kWidth) const;

 private:
  const ModuleBus& bus_;
  const DriveState& drive_;
  const Mechanism& mechanism_;
  std::array<std::string, 2> lines_;
  std::deque<std::string> events_;
  std::string web_;
};

// The terminal the view is drawn on: the alternate screen with the cursor
// hidden and typed keys not echoed while it is open, everything as it was
// after close() or suspend().
class ViewTerminal {
 public:
  explicit ViewTerminal(int fd) : fd_(fd) {}
  ~ViewTerminal() { close(); }
  ViewTerminal(const ViewTerminal&) = delete;
  ViewTerminal& operator=(const ViewTerminal&) = delete;

  void open();
  // Redraws what differs from what was drawn last; on a terminal smaller
  // than the view, only says what it needs.
  void draw(const std::vector<std::string>& screen);
  // Idempotent.
  void close();
  // The terminal as close() leaves it, until resume() opens it again.
  void suspend();
  void resume();
  // Clears the screen and draws everything again at the next draw(), at the
  // terminal's size now (after a resize, or Ctrl-L).
  void redrawAll();
  // The terminal back as found, from a signal handler (async-signal-safe).
  void rescue() const;
  // Its size when last looked at; 0 when not known.
  int rows() const { return rows_; }
  int cols() const { return cols_; }

 private:
  void write(const std::string& bytes) const;
  void leave();

  int fd_;
  bool open_ = false;
  bool suspended_ = false;
  bool termSaved_ = false;
  termios saved_{};
  int rows_ = 0, cols_ = 0;  // 0: not known
  bool tooSmallShown_ = false;
  std::vector<std::string> shown_;
};

// Columns a UTF-8 string takes (one per character).
size_t Columns(const std::string& utf8);

}  // namespace sim
