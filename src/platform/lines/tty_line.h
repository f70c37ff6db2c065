#pragma once
// A COM port of the emulated PC on a Linux tty: a USB-serial adapter, a
// built-in port, or the slave side of a pty.
//
// The UART's divisor and line control become the tty's termios (raw: no line
// editing, echo, signals, CR/LF translation, XON/XOFF or output processing),
// set again whenever the driver reprograms the chip and read back to see what
// the tty really took. DTR and RTS follow MCR. Bytes from the tty wait here
// and enter the UART one per character time, as they would come off the wire,
// so the drivers see the interrupts they would see on the PC; bytes from the
// UART go out as it hands them over. termios is used nowhere else.
//
// A device that goes away (end of file, EIO, hang-up) ends the program:
// plugInto tells the host, which ends the program with 255, and end() the line on stderr naming the device.
#include <termios.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/lines/line.h"
#include "platform/lines/outside_line.h"
#include "platform/lines/paced_tx.h"
#include "platform/lines/tty.h"
#include "platform/posix.h"
#include "platform/time/clock.h"
#include "platform/time/time.h"

namespace pc {

class TtyLine : public OutsideLine {
 public:
  // Bytes waiting for the UART beyond which the tty is not read for a while,
  // and bytes waiting for the tty beyond which output is dropped.
  static constexpr size_t kInLimit = 4096;
  static constexpr size_t kOutLimit = 4096;

  // Opens the tty for COM `com` (1..4) exclusively, saves its settings and
  // puts it into raw mode at 9600 8N1. On failure returns null and sets
  // `error` to a one-line message.
  static std::unique_ptr<TtyLine> Open(int com, const std::string& path, std::string& error);
  ~TtyLine() override;
  TtyLine(const TtyLine&) = delete;
  TtyLine& operator=(const TtyLine&) = delete;

  // LineBackend
  void transmit(uint8_t byte, const LineFormat& format) override;
  void formatChanged(const LineFormat& format) override;
  bool setModemLines(bool dtr, bool rts) override;

  // Device
  Time nextEventTime() const override;
  void runEvent(Time now) override;

  // Serves the tty after poll() reported `revents` on fd().
  void service(short revents);
  // poll() events the line wants on fd() now.
  short wantedEvents() const;
  // Puts the tty back as it was found and closes it; idempotent.
  void release() override;

  // The far end is known to carry no modem lines (a pty whose other side
  // says so): DTR and RTS are not tried, and no note says they are missing.
  void expectNoModemLines() { noModemLines_ = true; }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // The tty's settings as read back after the last change.
  const termios& settings() const { return settings_; }
  size_t pendingIn() const { return in_.size(); }
  size_t pendingOut() const { return out_.size(); }

 private:
  TtyLine(int com, std::string path, UniqueFd fd, const termios& saved);

  std::string name() const override;
  void watch() override { updateWatch(); }
  void apply(const LineFormat& format);
  void readTty();
  void flushOut();
  void updateWatch();
  void lose(const std::string& why);
  // Reconnection: the same path opened again.
  void reopen(Time now);
  Time lineTime() { return clock_.now(); }

  std::string path_;
  UniqueFd fd_;
  termios saved_{};
  termios settings_{};
  bool released_ = false;

  short watched_ = -1;

  LineFormat format_;               // the UART's, as last reported
  PacedTx in_{format_.charTime()};  // from the tty, entering the UART
  std::deque<uint8_t> out_;
  int dtr_ = -1, rts_ = -1;  // as the UART last set them
  bool noModemLines_ = false;
};

}  // namespace pc
