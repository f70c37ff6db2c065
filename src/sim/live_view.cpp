/*
 * Turns the state of the simulated machine into text and keeps a terminal showing it. LiveView
 * only reads: each render() asks the bus, the drive and the mechanism afresh and returns a list of
 * padded rows; its own data are the header texts, the web address and the recent events.
 * ViewTerminal knows nothing of the machine; it compares the rows it is given with those it drew
 * last and sends the ones that differ. Nothing is drawn before open(), and after a resize
 * redrawAll() must run, as the size is read only there.
 */
#include "sim/live_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <optional>

#include "platform/cp437.h"
#include "platform/posix.h"
#include "sim/drive_state.h"
#include "sim/mechanism.h"
#include "sim/module_bus.h"
#include "sim/module_table.h"

namespace sim {

namespace {

// Event rows at the least height, with both COM lines in the title row and no web row. render()
// takes one off for a second title row and one for the web address, and adds one for each terminal
// row beyond kHeight.
constexpr size_t kEventRows = 8;
// Events kept for a tall terminal, and the largest view drawn.
constexpr size_t kEventsKept = 200;
constexpr int kMostRows = 200;
constexpr int kMostCols = 400;
constexpr int kBarCells = 16;

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text over 255 bytes is cut by vsnprintf. addEvent() appends its text outside this call, so an
// event keeps its full length.
std::string Format(const char* fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// Cuts or pads a UTF-8 string to exactly `width` columns.
std::string Fit(const std::string& s, size_t width) {
  std::string out;
  size_t cols = 0;
  for (size_t i = 0; i < s.size() && cols < width;) {
    size_t len = 1;
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length of the character, so a cut never falls inside one. A stray
    // continuation byte passes as one byte and one column.
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    out.append(s, i, len);
    i += len;
    ++cols;
  }
  // The loop stops at `width` columns at the latest, so this subtraction cannot wrap below zero.
  out.append(width - cols, ' ');
  return out;
}

// A display row: CP437 bytes as the panel shows them; control bytes (the
// controller's own character generator) as a dot.
std::string PanelRow(const std::string& cp437) {
  std::string out;
  for (unsigned char b : cp437) {
    if (b < 0x20 || b == 0x7F)
      out += "·";
    else
      pc::AppendUtf8(out, b);
  }
  return out;
}

// Takes 0 to 255; a larger value would make the bar longer than kBarCells. The lamps' values are
// uint8_t, which keeps to that.
std::string Bar(unsigned value) {
  // Rounds to the nearest of 128 eighths (16 cells of 8). Value 100 gives (12800 + 127) / 255 =
  // 50: six full cells and a partial one of two eighths. 255 gives 128, all cells full, and 1
  // still gives one eighth.
  const unsigned eighths = (value * kBarCells * 8 + 127) / 255;
  static const char* const kPartial[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
  std::string out;
  int cells = 0;
  for (unsigned i = 0; i < eighths / 8; ++i, ++cells) out += "█";
  if (eighths % 8) {
    out += kPartial[eighths % 8];
    ++cells;
  }
  for (; cells < kBarCells; ++cells) out += "·";
  return out;
}

std::string Cd(const std::optional<int>& cd) { return cd ? std::to_string(*cd) : "none"; }

const char* TrayName(DriveState::Tray t) {
  switch (t) {
    case DriveState::Tray::Closed: return "closed";
    case DriveState::Tray::Opening: return "opening";
    case DriveState::Tray::Open: return "open";
    default: return "closing";
  }
}

}  // namespace

// Counts the bytes that are not continuation bytes (10xxxxxx). A frame character such as │ has
// three bytes but counts once, so size() would be wrong for padding.
size_t Columns(const std::string& utf8) {
  size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Keeps references, so the bus, the drive and the mechanism must outlive the view.
LiveView::LiveView(const ModuleBus& bus, const DriveState& drive, const Mechanism& mechanism)
    : bus_(bus), drive_(drive), mechanism_(mechanism) {}

// Any number but 1 and 2 is ignored.
void LiveView::setLine(int com, const std::string& text) {
  if (com >= 1 && com <= 2) lines_[static_cast<size_t>(com - 1)] = text;
}

void LiveView::addEvent(pc::Time at, const std::string& text) {
  // Times are in nanoseconds: 12345000000 shows as 12.345, right-aligned in nine columns so that
  // the texts line up.
  events_.push_back(Format("%9.3f ", static_cast<double>(at) * 1e-9) + text);
  while (events_.size() > kEventsKept) events_.pop_front();
}

namespace {

using Screen = std::vector<std::string>;

// A start already wider than `width` comes back uncut.
std::string Rule(const std::string& start, int width) {
  std::string rule = start;
  while (Columns(rule) < static_cast<size_t>(width)) rule += "─";
  return rule;
}

template <class List>
std::string Joined(const List& numbers) {
  std::string out;
  for (const auto n : numbers) out += (out.empty() ? "" : ",") + std::to_string(n);
  return out.empty() ? std::string("none") : out;
}

// The display on the left, the lamps on the right.
void AddPanelAndLamps(Screen& s, const ModuleBus& bus) {
  // The two columns are built apart because their heights differ, then joined row by row. The
  // frame is 42 columns wide (40 characters and two borders) and gets 43; a lamp line takes 35 and
  // gets 37, together the 80 of kWidth.
  Screen left, right;
  left.push_back(Rule("┌─ display, light " + std::string(bus.display().light() ? "on " : "off "), 41) + "┐");
  for (const auto& row : bus.displayRows()) left.push_back("│" + Fit(PanelRow(row), 40) + "│");
  left.push_back(Rule("└", 41) + "┘");
  right.push_back("lamps");
  for (const SimModule& lamp : kLamps) {
    const unsigned v = bus.lampValue(lamp.address);
    right.push_back(Format("%02X %-11s ", lamp.address, lamp.name) + Bar(v) + Format(" %3u", v));
  }
  for (size_t i = 0; i < std::max(left.size(), right.size()); ++i)
    s.push_back(Fit(i < left.size() ? left[i] : "", 43) + Fit(i < right.size() ? right[i] : "", 37));
}

// Where the motors stand (steps from the reference switch), three to a line.
void AddAxes(Screen& s, const ModuleBus& bus) {
  for (size_t first = 0; first < kMotors.size(); first += 3) {
    // Both forms of an entry below are 23 columns wide, so nothing shifts when a motor starts or
    // stops. With the label a full line is 8 + 3 * 23 = 77 columns. A change to one format must be
    // made in the other.
    std::string axes = first == 0 ? "axes    " : "        ";
    for (size_t i = first; i < std::min(first + 3, kMotors.size()); ++i) {
      const uint8_t a = kMotors[i].address;
      // A move's steps are counted when it ends; meanwhile, where it goes.
      if (const auto to = bus.axisMovingTo(a))
        axes += Format("%02X %-10s →%6d  ", a, kMotors[i].name, *to);
      else
        axes += Format("%02X %-10s %6d   ", a, kMotors[i].name, bus.axisPosition(a));
    }
    s.push_back(Fit(axes, LiveView::kWidth));
  }
}

// What lies in each slot (brackets mark the one under the gripper), and the gripper.
void AddPlate(Screen& s, const Mechanism& mechanism) {
  // The plate turns under the arm wherever the arm is: only at the plate is it over a slot.
  const int under = mechanism.atPlate() ? mechanism.slotUnderGripper() : 0;
  // Both labels are 12 columns and each slot takes 5 in either line, with or without brackets, so
  // the CDs stand under their slot numbers: 12 + 12 * 5 = 72 columns. `under` is 0 when no slot is
  // reached, which matches no k.
  std::string slots = "plate   slot", cds = "        CD  ";
  for (int k = 1; k <= Mechanism::kSlots; ++k) {
    const auto cd = mechanism.slot(k);
    slots += Format(" %2d  ", k);
    const std::string n = cd ? Format("%2d", *cd) : " ·";
    cds += k == under ? "[" + n + "] " : " " + n + "  ";
  }
  s.push_back(Fit(slots, LiveView::kWidth));
  s.push_back(Fit(cds, LiveView::kWidth));

  std::string gripper = "gripper " + std::string(mechanism.gripperClosed() ? "closed" : "open");
  gripper += mechanism.gripper() ? ", holds CD " + std::to_string(*mechanism.gripper()) : ", empty";
  if (under) gripper += Format(", over slot %d", under);
  if (mechanism.atDrive()) gripper += ", at the drive";
  // Last on the line because it can grow: when many CDs are dropped, Fit cuts this list and not
  // the gripper's state.
  gripper += "   dropped: " + Joined(mechanism.dropped());
  s.push_back(Fit(gripper, LiveView::kWidth));
}

std::string DriveLine(const DriveState& drive) {
  std::string line = "drive   tray " + std::string(TrayName(drive.tray())) + ", CD " + Cd(drive.disc());
  if (drive.playing()) {
    const int t = drive.trackSeconds();
    // 125 seconds show as 2:05.
    line += Format(", playing track %d at %d:%02d", drive.track(), t / 60, t % 60);
  } else if (drive.track() > 0) {
    // Track 0 while not playing adds nothing to the line.
    line += Format(", stopped at track %d", drive.track());
  }
  return Fit(line, LiveView::kWidth);
}

std::string KeypadLine(const ModuleBus& bus) {
  const KeyboardModule& kb = bus.keyboard();
  // The temporary string from Joined lives until the whole expression ends, so its c_str() is
  // still valid inside Format.
  return Fit(Format("keypad  light %u, lock %u, keys waiting: %s", kb.light(), kb.lock(), Joined(kb.buffer()).c_str()) +
                 Format("      IO light %u, motion %s", bus.io().light(), bus.io().motion() ? "yes" : "no"),
             LiveView::kWidth);
}

// The web view's address in `cols` columns: whole when it fits, else the
// page's address without its token (the page then shows, but switches
// nothing); never cut inside it.
std::string WebRow(const std::string& url, size_t cols) {
  const std::string label = "web     ";
  const size_t query = url.find("/?token=");
  // Keeps the slash and drops the query: HOST/?token=T becomes HOST/.
  const std::string page = query == std::string::npos ? url : url.substr(0, query + 1);
  // Tried from the fullest to the shortest, and the first that fits wins. Without a token in the
  // address the first and last are the same and the middle one is longer, so it is never chosen.
  for (const std::string& row : {label + url, label + page + "  (widen the terminal for its token)", label + page})
    if (Columns(row) <= cols) return Fit(row, cols);
  return Fit(label + "(widen the terminal to " + std::to_string(Columns(label + page)) + " columns for its address)",
             cols);
}

}  // namespace

// Builds the rows from top to bottom. Each optional row above the events costs one event row,
// which keeps the total at `rows`.
std::vector<std::string> LiveView::render(pc::Time now, int rows, int cols) const {
  // An unknown terminal size comes in as 0 and becomes 80x24. A terminal that is really smaller
  // also gets the full view here; draw() is what refuses it.
  rows = std::clamp(rows, kHeight, kMostRows);
  cols = std::clamp(cols, kWidth, kMostCols);
  Screen s;
  const double seconds = static_cast<double>(now) * 1e-9;
  // Both lines on the title row when they fit (ptys); a network line's
  // client address and settings take a row each.
  const std::string clock = Format("%9.1f s", seconds);
  const std::string both = Format("sonaria-sim  COM1 %s  COM2 %s", lines_[0].c_str(), lines_[1].c_str());
  // Not negative, since `rows` is at least kHeight by now. 40 rows give 8 + 16 = 24 events.
  size_t eventRows = kEventRows + static_cast<size_t>(rows - kHeight);
  // 69 columns and the clock's 11 make the 80 of kWidth.
  if (Columns(both) <= 69) {
    s.push_back(Fit(Fit(both, 69) + clock, kWidth));
  } else {
    s.push_back(Fit(Fit("sonaria-sim  COM1 " + lines_[0], 69) + clock, kWidth));
    s.push_back(Fit("             COM2 " + lines_[1], kWidth));
    --eventRows;
  }
  AddPanelAndLamps(s, bus_);
  AddAxes(s, bus_);
  AddPlate(s, mechanism_);
  s.push_back(DriveLine(drive_));
  s.push_back(KeypadLine(bus_));
  if (!web_.empty()) {
    s.push_back(WebRow(web_, static_cast<size_t>(cols)));
    --eventRows;
  }
  const uint64_t dropped = bus_.droppedFrames();
  s.push_back(
      Rule(dropped ? "── events ── " + std::to_string(dropped) + " frames dropped (module queues full) " : "── events ",
           cols));
  // Starts so that the newest events are shown, oldest first: of 30 events with 8 rows, those from
  // index 22 on.
  for (size_t i = events_.size() > eventRows ? events_.size() - eventRows : 0; i < events_.size(); ++i)
    s.push_back(Fit(events_[i], static_cast<size_t>(cols)));
  while (s.size() < static_cast<size_t>(rows)) s.push_back(std::string(static_cast<size_t>(cols), ' '));
  // Cuts any surplus, so the caller gets exactly `rows` lines whatever the parts above took.
  s.resize(static_cast<size_t>(rows));
  return s;
}

// ---- The terminal ------------------------------------------------------------------

void ViewTerminal::write(const std::string& bytes) const { pc::WriteAll(fd_, bytes); }

void ViewTerminal::open() {
  if (open_) return;
  open_ = true;
  suspended_ = false;
  // Keys typed at the view must not echo into it; Ctrl-C stays a signal.
  termSaved_ = tcgetattr(fd_, &saved_) == 0;
  // tcgetattr fails when fd_ is not a terminal; then no settings are changed, and leave() and
  // rescue() restore none.
  if (termSaved_) {
    termios quiet = saved_;
    // Without ICANON typed keys arrive at once, not by the line. VMIN 1 and VTIME 0 let a read
    // wait for at least one byte. ISIG is left alone, which is what keeps Ctrl-C a signal.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    tcsetattr(fd_, TCSANOW, &quiet);
  }
  // Switches to the alternate screen and hides the cursor; leave() undoes both in reverse order.
  write("\x1b[?1049h\x1b[?25l");
  redrawAll();
}

void ViewTerminal::redrawAll() {
  if (!open_) return;
  winsize ws{};
  if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    rows_ = ws.ws_row;
    cols_ = ws.ws_col;
  } else {
    rows_ = cols_ = 0;
  }
  // With nothing remembered as shown, the next draw() finds every row different and sends it all.
  shown_.clear();
  tooSmallShown_ = false;
  write("\x1b[H\x1b[2J");
}

void ViewTerminal::draw(const std::vector<std::string>& screen) {
  if (!open_ || suspended_ || screen == shown_) return;
  // Applies only when the size is known; with 0 for unknown the view is drawn anyway. The notice
  // goes out once, until redrawAll() looks at the size again.
  if (rows_ && cols_ && (rows_ < LiveView::kHeight || cols_ < LiveView::kWidth)) {
    if (tooSmallShown_) return;
    tooSmallShown_ = true;
    write("\x1b[H\x1b[2Jsonaria-sim needs 80x24 (this terminal is " + std::to_string(cols_) + "x" +
          std::to_string(rows_) + ")");
    return;
  }
  std::string out;
  for (size_t i = 0; i < screen.size(); ++i) {
    if (i < shown_.size() && shown_[i] == screen[i]) continue;
    // Terminal rows count from 1, the vector from 0. All changed rows go out in one write.
    out += "\x1b[" + std::to_string(i + 1) + ";1H" + screen[i] + "\x1b[K";
  }
  write(out);
  shown_ = screen;
}

// Gives the terminal back but leaves the flags alone; the callers keep open_ and suspended_ right.
void ViewTerminal::leave() {
  write("\x1b[?25h\x1b[?1049l");
  if (termSaved_) tcsetattr(fd_, TCSANOW, &saved_);
}

// Uses only ::write and tcsetattr, which POSIX allows in a signal handler. write() of this class
// takes a std::string, which may allocate, so it must not be called here. No flag is changed.
void ViewTerminal::rescue() const {
  if (!open_ || suspended_) return;
  static constexpr char kLeave[] = "\x1b[?25h\x1b[?1049l";
  (void)!::write(fd_, kLeave, sizeof kLeave - 1);
  if (termSaved_) tcsetattr(fd_, TCSANOW, &saved_);
}

void ViewTerminal::close() {
  if (!open_) return;
  open_ = false;
  // After suspend() the terminal is already given back, and whatever uses it now must not have its
  // settings overwritten.
  if (!suspended_) leave();
  suspended_ = false;
}

void ViewTerminal::suspend() {
  if (!open_ || suspended_) return;
  suspended_ = true;
  leave();
}

void ViewTerminal::resume() {
  if (!open_ || !suspended_) return;
  // open() returns at once while open_ is set. Going through it reads the settings and the size
  // anew, as both may have changed during the suspension.
  open_ = false;
  open();
}

}  // namespace sim
