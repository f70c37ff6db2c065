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
// The connection runs on the PC's own wait loop: a non-blocking socket
// (SocketStream, TLS inside it where asked) whose fd the loop watches
// directly, for what the stream wants now (reading, and writing while
// output waits). The line reads no more than it has room for (it knows how
// much waits for the UART), and reads on once half of that has entered.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/com_port_client.h"
#include "net/socket_stream.h"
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
  // TCP's retransmission time-out on the connection now (TCP_INFO); 0 without one.
  uint32_t retransmitMs() const override;

  // Device
  Time nextEventTime() const override;
  void runEvent(Time now) override;

  // Moves the connection on: reads what has come, sends what waits. The
  // PC's wait loop calls it when ownerFd() is ready; without a PC (tests),
  // call it when ownerFd() is readable or now and then.
  void service();
  // The connection's socket (-1 between reconnection attempts).
  int ownerFd() const;
  // Closes the connection in order; idempotent.
  void release() override;

  const LineUrl& url() const { return url_; }
  // The format received bytes are framed in: the server's answers so far.
  const LineFormat& lineFormat() const { return line_; }
  size_t pendingIn() const { return in_.size(); }

  // How far an open has come (Open's waits, and a reconnection's).
  enum class Stage : uint8_t { Connecting, Connected, Agreed, Confirmed };

 private:
  TcpSerialLine(int com, LineUrl url, SocketStream::Peer peer, std::shared_ptr<const TlsConfig> tls);

  // On the way out of a call from outside (the UART, the PC's wait loop):
  // the clock hears that the line's next event may have moved. (Not from
  // release(): the clock may be gone by then, and an event that is no more
  // only costs the clock a look.)
  struct EventMoves {
    TcpSerialLine& line;
    ~EventMoves() { line.nextEventMoved(); }
  };

  std::string name() const override;
  void watch() override;
  // One step of the connection: the stream moved on by `revents`, what
  // arrived read, a failure acted on.
  void pump(short revents);
  void readSome();
  void received(const uint8_t* bytes, size_t n);
  void handle(const ComPortEvent& e);
  void opened();
  void failed();
  // Open's waits: until `stage` (or a failure, or `timeoutMs`), serving
  // the connection meanwhile.
  bool waitFor(Stage stage, int timeoutMs);
  std::string openFailure() const;
  // What the PC watches follows the stream (its fd, its events).
  void syncWatch();
  // Closes the stream and stops watching it.
  void dropStream();
  void write(const Bytes& wire, size_t limit, bool data);
  void ask(ComSetting setting, unsigned value);
  // Until the line has joined a PC, what the connection reports waits
  // (as bytes would for a reader), and runs when it has.
  void later(std::function<void()> task);
  void runEarly();
  size_t room() const;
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
  void measured(uint32_t divide);

  LineUrl url_;
  SocketStream::Peer peer_;  // looked up once, at Open
  std::shared_ptr<const TlsConfig> tls_;
  std::unique_ptr<SocketStream> stream_;
  std::optional<ComPortClient> telnet_{std::in_place};  // made afresh for each connection
  Stage stage_ = Stage::Connecting;
  bool declined_ = false;  // the server does not speak the option
  int watchedFd_ = -1;
  short watchedEvents_ = 0;
  bool opening_ = true;  // in Open: nothing of the PC is there yet
  std::vector<std::function<void()>> early_;
  size_t earlyBytes_ = 0;
  bool readPaused_ = false;
  bool spokeTls_ = false;           // a plain line's server answered with a TLS record
  size_t firstBytes_ = 0;           // of the connection, looked at for a TLS record
  int64_t askedAt_ = 0;             // steady clock, ns: when the round trip measured began
  uint32_t roundTrip_ = 0;          // ms, 0 until known
  mutable uint32_t rto_ = 0;        // TCP's retransmission time-out, ms, as last asked
  mutable int64_t rtoAskedAt_ = 0;  // steady clock, ns; 0: not asked on this connection
  Time attemptDue_ = kNever;        // a reconnection's connect gives up then
  Time failDue_ = kNever;           // a failure seen while sending, acted on then

  LineFormat format_;  // the UART's, as last reported
  LineFormat line_;    // what the server set
  std::optional<LineFormat> asked_;
  int askedDtr_ = -1, askedRts_ = -1;
  PacedTx in_{line_.charTime()};  // from the network, entering the UART
  Bytes held_;                    // sent back to back, waiting for the last
  Time heldDue_ = kNever;         // when they go out unless the UART is still sending
  Time heldCharTime_ = 0;
  bool released_ = false;
  bool unagreed_ = false;  // the server has not answered the option
};

}  // namespace pc
