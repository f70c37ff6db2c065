#pragma once
// A COM port of the emulated PC on a network connection: rfc2217://HOST:PORT
// (telnet with the COM port control option, as a terminal-server daemon
// offers a real adapter) or tcp://HOST:PORT (raw bytes, like a pty: no line
// settings, no modem lines; noted once).
//
// Over RFC 2217 the UART's divisor and line control become SET-BAUDRATE,
// SET-DATASIZE, SET-PARITY and SET-STOPSIZE, sent again whenever the driver
// reprograms the chip, and the server's answer is what the line then runs
// at: a refusal is noted once and received bytes are framed in what the
// server set. DTR and RTS become SET-CONTROL; modem state notifications
// reach the UART's modem inputs. Received bytes enter the UART one per
// character time (PacedTx), however the network bundled them.
//
// The connection is made before anything starts (Open, with a time limit).
// One that drops later ends the program as an unplugged adapter does:
// plugInto makes it a Halt(255) with one line on stderr naming port and URL.
// The library runs on its own thread (GensioLoop); everything here but the
// loop's callbacks runs on the PC's thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/time/clock.h"
#include "platform/lines/gensio_loop.h"
#include "platform/lines/net_url.h"
#include "platform/lines/line.h"
#include "platform/lines/outside_line.h"
#include "platform/lines/paced_tx.h"

struct gensio;
struct sergensio;

namespace pc {

class Machine;

// ---- RFC 2217 values ---------------------------------------------------------

unsigned ParityCode(Parity parity);
std::optional<Parity> ParityFromCode(unsigned code);
// The divisor that gives `baud` most nearly, 1..65535 (0 for nothing sensible).
uint16_t DivisorForBaud(unsigned baud);

// ---- The client line -------------------------------------------------------------

class NetLine : public LineBackend, public Device, public OutsideLine {
 public:
  // Bytes received but not yet entered beyond which reading pauses, and bytes
  // waiting for the network beyond which output is dropped.
  static constexpr size_t kInLimit = 4096;
  static constexpr size_t kOutLimit = 4096;
  static constexpr int kConnectTimeoutMs = 5000;
  // How long closing waits for the server to answer requests on their way.
  static constexpr int kAnswerWaitMs = 500;
  // How long an open waits for the server to report a line state.
  static constexpr int kConfirmWaitMs = 1000;

  // Connects COM `com` (1..4) to `url`, waiting at most `timeoutMs`. On
  // failure returns null and sets `error` to a one-line message.
  static std::unique_ptr<NetLine> Open(int com, const LineUrl& url, std::string& error,
                                       int timeoutMs = kConnectTimeoutMs);
  ~NetLine() override;
  NetLine(const NetLine&) = delete;
  NetLine& operator=(const NetLine&) = delete;

  // As HostLine::plugInto: joins the PC's COM port, clock and wait loop;
  // a dropped connection halts the PC with code 255 unless setOnGone said
  // otherwise. The line must go before the PC does.
  void plugInto(Machine& machine);

  // LineBackend
  void transmit(uint8_t byte, const LineFormat& format) override;
  void formatChanged(const LineFormat& format) override;
  bool setModemLines(bool dtr, bool rts) override;

  // Device
  Time nextEventTime() const override;
  void runEvent(Time now) override;

  // Runs what the connection reported; call when ownerFd() is readable.
  void service();
  int ownerFd() const { return owner_.fd(); }
  // Closes the connection and lets go of the library's thread; idempotent.
  void release() override;

  const LineUrl& url() const { return url_; }
  // The format received bytes are framed in: the server's answers so far.
  const LineFormat& lineFormat() const { return line_; }
  size_t pendingIn() const { return in_.size(); }

 private:
  enum Field : int { kBaud, kDataSize, kParity, kStopBits, kDtr, kRts, kFields };

  NetLine(int com, LineUrl url, std::shared_ptr<GensioLoop> loop);

  std::string name() const override;
  void lose(const std::string& why);
  void ask(Field field, unsigned value);
  void answered(Field field, int err, unsigned want, unsigned got);
  void setLineFormat(const LineFormat& format);
  void arrived(std::vector<uint8_t> bytes);

  // On the loop's thread.
  friend struct NetLineCallbacks;
  void loopOpen(std::shared_ptr<std::promise<int>> result, std::shared_ptr<std::promise<int>> confirmed);
  void loopOpened(int err);
  void loopConfirmed(int err);
  int loopEvent(int event, int err, const unsigned char* buf, size_t* len);
  void loopSend(uint8_t byte);
  void loopFlush();
  void loopLose(const std::string& why);
  void loopAsk(Field field, unsigned value);
  void loopAnswer(Field field, int err, unsigned got);
  bool loopAsking() const;
  void loopClose(bool evenIfAsking);

  LineUrl url_;
  std::shared_ptr<GensioLoop> loop_;  // null once released
  OwnerQueue owner_;                  // what the loop reported, for the PC's thread

  // Owner side.
  LineFormat format_;  // the UART's, as last reported
  LineFormat line_;    // what the server set
  std::optional<LineFormat> asked_;
  int askedDtr_ = -1, askedRts_ = -1;
  PacedTx in_{line_.charTime()};  // from the network, entering the UART
  bool released_ = false;

  // Shared: bytes handed to the owner and not yet entered; reading pauses
  // beyond kInLimit until the owner has taken half of them.
  std::atomic<size_t> unread_{0};
  std::atomic<bool> readPaused_{false};

  // Loop side.
  gensio* io_ = nullptr;
  sergensio* sio_ = nullptr;
  bool loopGone_ = false;
  OutBuffer out_;
  std::deque<unsigned> wants_[kFields];
  std::shared_ptr<std::promise<int>> opening_;  // until the library reports the open
  std::shared_ptr<std::promise<int>> confirming_;  // until the server reports a line state
  std::promise<void> closed_;
  bool closing_ = false;
  bool closeWhenAnswered_ = false;  // closing as soon as nothing asked is unanswered
};

}  // namespace pc
