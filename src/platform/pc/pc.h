#pragma once
// The emulated PC behind the platform API (api.h): chips, clock, lines, the
// access trace, booting and the end of the program.
//
// The PC is put together from parts with one job each: the port bus with its
// access trace (port_bus.h), interrupt delivery (interrupts.h), the host
// waiter with pacing and spin detection (host_waiter.h) and the exit chain
// (exit_chain.h).
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/api.h"
#include "platform/backplane.h"
#include "platform/chips/port_bus.h"
#include "platform/exit/exit_chain.h"
#include "platform/lines/line.h"
#include "platform/pc/interrupts.h"
#include "platform/time/clock.h"
#include "platform/time/host_waiter.h"
#include "platform/time/time.h"

namespace pc {

class Uart16550;
class PicPair;

// ---- The emulated PC -------------------------------------------------------

struct BootConfig {
  Clock::Mode mode = Clock::Mode::Fast;
  // Per COM port (index 0 = COM1): false makes that UART a plain 8250 without FIFO.
  bool fifo[4] = {true, true, true, true};
  // Called before paced mode sleeps, so the operator sees what happened
  // before the wait (the program hands the console's flush here).
  void (*beforeSleep)() = nullptr;
};

class Computer : public Backplane {
 public:
  explicit Computer(const BootConfig& config);
  ~Computer() override;
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;

  Clock& clock() override { return clock_; }
  Time now() const { return clock_.now(); }
  // COM1..COM4 as com_ports.h wires them.
  Uart16550& uart(int com);
  PicPair& pic();
  Interrupts& interrupts() { return interrupts_; }
  HostWaiter& waiter() override { return waiter_; }

  // Connects a line backend to the UART of a COM port (1..4).
  void attachLine(int com, LineBackend* backend) override;
  // Lets `tap` (null: nobody) see what crosses the line of a COM port (1..4).
  void setLineTap(int com, LineTap* tap);
  // Adds `tap` to those that see the line of a COM port (1..4).
  void addLineTap(int com, LineTap* tap);
  // The round trip of a COM port's line (1..4) as its backend measures it, in ms.
  uint32_t lineRoundTripMs(int com);
  // And how long it takes to send a lost segment again, in ms.
  uint32_t lineRetransmitMs(int com);
  // Tells those that see a COM port's line (1..4) of its round trip.
  void tellRoundTrip(int com, uint32_t ms) { taps_[static_cast<size_t>(com - 1)].roundTrip(ms, now()); }
  // Devices outside the PC (the simulated machine) that need clock events.
  void attachDevice(Device* device) override;

  uint8_t portIn(uint16_t port);
  void portOut(uint16_t port, uint8_t value);

  Handler vector(uint8_t n) const { return interrupts_.vector(n); }
  bool vectorAtBoot(uint8_t n) const { return interrupts_.vectorAtBoot(n); }
  bool comReleased(int com) const { return interrupts_.comReleased(com); }
  void setVector(uint8_t n, Handler h) { interrupts_.setVector(n, h); }

  void delay(uint32_t ms) { waiter_.delay(ms); }
  bool waitReadable(int fd, int timeoutMs) { return waiter_.waitReadable(fd, timeoutMs); }
  void deliverInterrupts() { interrupts_.deliver(); }

  // Port-access trace for tests.
  void setTrace(bool on) { bus_.setTrace(on); }
  std::vector<PortAccess>& trace() { return bus_.trace(); }

  void addFdWatch(FdWatch watch) override { waiter_.addFdWatch(std::move(watch)); }
  bool setFdEvents(int fd, short events) override { return waiter_.setFdEvents(fd, events); }
  void removeFdWatch(int fd) override { waiter_.removeFdWatch(fd); }
  // A lost line ends the program as an unplugged adapter does: Halt(255)
  // with the line's message; one lost while another's going ends it is no news.
  void lineLost(int com, const std::string& message) override;

 private:
  Clock clock_;
  std::unique_ptr<PicPair> pic_;
  Interrupts interrupts_;
  std::array<std::unique_ptr<Uart16550>, 4> uarts_;
  PortBus bus_;
  HostWaiter waiter_;
  std::array<LineTapFan, 4> taps_;  // with more than one tap on a line
};

// The PC the platform API reaches while this lives: the program's main owns
// the machine and makes it current for as long as the system runs. Making a
// PC current resets the halt machinery (ResetExitChain: exit hook, pending
// signal, stop reason).
class CurrentPc {
 public:
  explicit CurrentPc(Computer& machine);
  ~CurrentPc();
  CurrentPc(const CurrentPc&) = delete;
  CurrentPc& operator=(const CurrentPc&) = delete;
};

// Tests and benchmarks: creates a fresh PC, owned here, and makes it current,
// replacing any earlier one.
Computer& Boot(const BootConfig& config = {});
// The current PC; one must be.
Computer& Pc();
bool Booted();

// A console wait function on the current PC: fd readable within `timeoutMs`,
// the PC running meanwhile. Plain poll() before Boot.
bool WaitOnPc(int fd, int timeoutMs);

}  // namespace pc
