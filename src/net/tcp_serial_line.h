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
// plugInto tells the host, which ends it with 255, and end() the line on stderr naming port and URL.
//
// The library runs on its own thread (GensioLoop). What it calls back about
// is a Connection, kept alive by the library's hold on it until it reports
// the connection closed; this line only posts work to it and runs, on the
// PC's thread, what it reports. The line tells the connection how many
// bytes it has room for (it knows how much waits for the UART); the
// connection reads no more than that.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/com_port_client.h"
#include "net/gensio_loop.h"
#include "platform/lines/line.h"
#include "platform/lines/net_url.h"
#include "platform/lines/outside_line.h"
#include "platform/lines/paced_tx.h"
#include "platform/time/clock.h"

namespace pc {

// ---- RFC 2217 values ---------------------------------------------------------

// The divisor that gives `baud` most nearly, 1..65535 (0 for nothing sensible).
uint16_t DivisorForBaud(unsigned baud);

// ---- The client line -------------------------------------------------------------

class TcpSerialLine : public OutsideLine {
 public:
  // Bytes received but not yet entered beyond which the connection is not
  // read (the line tells it of room as bytes enter, half this at a time),
  // and bytes waiting for the network beyond which output is dropped.
  static constexpr size_t kInLimit = 4096;
  static constexpr size_t kOutLimit = 4096;
  static constexpr int kConnectTimeoutMs = 5000;
  // How long an open waits for the server's telnet answer to the COM port
  // option, and then for its first report of the line's state.
  // One that does not answer the option is given the line anyway.
  static constexpr int kAgreeWaitMs = 1500;
  static constexpr int kConfirmWaitMs = 1000;
  // How long a plain line's server that closed at once is given to answer
  // a TLS hello (it is asked whether it speaks TLS).
  static constexpr int kProbeWaitMs = 1000;
  // A raw TCP line is taken to be open once it has stayed open this long.
  static constexpr int kSettleMs = 100;

  // Connects COM `com` (1..4) to `url`, waiting at most `timeoutMs` for the
  // connection. On failure returns null and sets `error` to a one-line message.
  static std::unique_ptr<TcpSerialLine> Open(int com, const LineUrl& url, std::string& error,
                                             int timeoutMs = kConnectTimeoutMs);
  ~TcpSerialLine() override;
  TcpSerialLine(const TcpSerialLine&) = delete;
  TcpSerialLine& operator=(const TcpSerialLine&) = delete;

  // LineBackend
  void transmit(uint8_t byte, const LineFormat& format) override;
  void formatChanged(const LineFormat& format) override;
  bool setModemLines(bool dtr, bool rts) override;
  // Measured at connect (again on each reconnection): the TCP connect, and
  // the server's answer to the COM port option.
  uint32_t roundTripMs() const override;

  // Device
  Time nextEventTime() const override;
  void runEvent(Time now) override;

  // Runs what the connection reported; call when ownerFd() is readable.
  void service();
  int ownerFd() const;
  // Closes the connection; idempotent. The library finishes the close on
  // its thread, which ends (joined) when the last network line has gone.
  void release() override;

  const LineUrl& url() const { return url_; }
  // The format received bytes are framed in: the server's answers so far.
  const LineFormat& lineFormat() const { return line_; }
  size_t pendingIn() const { return in_.size(); }

  class Connection;

 private:
  friend class Connection;
  TcpSerialLine(int com, LineUrl url, std::shared_ptr<GensioLoop> loop, std::shared_ptr<Connection> connection);

  std::string name() const override;
  void watch() override;
  void lose(const std::string& why);
  void answered(ComSetting setting, unsigned want, unsigned got);
  void setLineFormat(const LineFormat& format);
  void arrived(const Bytes& bytes);
  void modemState(unsigned state);
  void lineState(unsigned state);
  void noteDropped();
  // What the UART sent and the network has not been given yet, out now.
  void sendHeld();
  // Reconnection: a new connection to the same URL, and its being there.
  void startAttempt();
  void connected();
  void noteUnagreed();

  LineUrl url_;
  std::shared_ptr<GensioLoop> loop_;        // null once released
  std::shared_ptr<Connection> connection_;  // null once released

  LineFormat format_;  // the UART's, as last reported
  LineFormat line_;    // what the server set
  std::optional<LineFormat> asked_;
  int askedDtr_ = -1, askedRts_ = -1;
  PacedTx in_{line_.charTime()};  // from the network, entering the UART
  Bytes held_;                    // sent back to back, waiting for the last
  Time heldDue_ = kNever;         // when they go out unless the UART is still sending
  Time heldCharTime_ = 0;
  size_t entered_ = 0;  // bytes entered since the connection was last told
  bool released_ = false;
  bool unagreed_ = false;  // the server has not answered the option
};

}  // namespace pc
