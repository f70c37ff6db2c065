#pragma once
// One COM line of the simulated machine ending in a kernel pty whose slave
// side the program opens (sonaria --com1 DIR/com1).
//
// The speed and format the program set on its side are read back from the
// pty; a byte crossing in a format the machine does not use arrives damaged,
// either way. A pty carries no modem lines, so DTR never reaches the device.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "platform/lines/line.h"
#include "platform/posix.h"
#include "platform/time/clock.h"
#include "sim/event.h"
#include "sim/pollable.h"
#include "sim/reply_lines.h"
#include "sim/tap_point.h"

namespace sim {

class PtyLine : public pc::LineEndpoint, public Pollable {
 public:
  using EventLog = sim::EventLog;

  PtyLine(int com, const pc::LineFormat& machineFormat) : com_(com), machine_(machineFormat) {}
  ~PtyLine() override { removeLink(); }
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  // Creates the pty, raw at the machine's format. On failure sets `error`.
  bool open(std::string& error);
  // A symbolic link at `path` to the slave side; one an earlier run left
  // behind is replaced, anything else there is an error.
  bool makeLink(const std::string& path, std::string& error);
  // Removes the link if it still points at this pty; idempotent.
  void removeLink();
  // A program that marked the pty for exclusive use and went without taking
  // the mark back (killed) would keep every later one out: the mark is
  // cleared once no process holds the console's lock on the pty (a program
  // that marks it without taking that lock loses its mark too). While a
  // console holds it, holderGone() watches that process and clears the mark
  // when it ends. Looks once, at once; true when the line needs looking at
  // again later (nobody is watched), false while its holder is watched.
  bool lookAfter();
  // Readable when the watched holder of the line has ended.
  Pollable& holderGone() { return holderGone_; }

  // `lineLabel` non-empty: the device answers in CR-terminated lines, each
  // logged under that label as it goes out.
  void connect(pc::LineBackend& device, EventLog log, std::string lineLabel);

  // Tells `tap` what crosses the line from now on, stamped with `clock`'s
  // time: the program's bytes as sent, the machine's as received.
  void setTap(pc::LineTap* tap, const pc::Clock& clock);

  // What the program set on its side.
  pc::LineFormat programFormat() const;
  // The header of the live view: the pty and the program's format, marked
  // when the machine does not use it.
  std::string describe() const;
  const std::string& slavePath() const { return slavePath_; }

  // pc::LineEndpoint: a byte from the machine's device whose stop bit leaves now.
  void receive(uint8_t byte, const pc::LineFormat& format) override;
  void setModemInputs(bool, bool, bool, bool) override {}

  // Pollable
  int pollFd() const override { return master_.get(); }
  short pollEvents() const override;
  std::string serve(short revents) override;

 private:
  // The process that holds the line, as poll() sees it end (a pidfd).
  class HolderGone : public Pollable {
   public:
    explicit HolderGone(PtyLine& line) : line_(line) {}
    int pollFd() const override { return line_.holder_ ? line_.holder_.get() : -1; }
    short pollEvents() const override;
    std::string serve(short revents) override;

   private:
    PtyLine& line_;
  };

  bool clearAbandonedExclusive();
  // Bytes from the program, handed to the device as the program framed them.
  void readProgram();
  void log(const std::string& text) const;

  int com_;
  pc::LineFormat machine_;
  pc::UniqueFd master_, slave_;
  std::string slavePath_, link_;
  pc::LineBackend* device_ = nullptr;
  std::deque<uint8_t> out_;
  EventLog log_;
  ReplyLines replies_;
  std::optional<pc::LineFormat> seen_;
  TapPoint tap_;
  pc::UniqueFd holder_;
  HolderGone holderGone_{*this};
};

}  // namespace sim
