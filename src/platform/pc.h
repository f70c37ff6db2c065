#pragma once
// The emulated PC behind the platform API (api.h): chips, clock, lines, the
// access trace, booting and the end of the program.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/api.h"
#include "platform/backplane.h"
#include "platform/clock.h"
#include "platform/line.h"
#include "platform/time.h"

namespace pc {

class Uart16550;
class PicPair;

// ---- The emulated PC -------------------------------------------------------

struct BootConfig {
  Clock::Mode mode = Clock::Mode::Fast;
  // Per COM port (index 0 = COM1): false makes that UART a plain 8250 without FIFO.
  bool fifo[4] = {true, true, true, true};
};

// One port access as the trace records it.
struct PortAccess {
  uint16_t port;
  uint8_t value;
  bool write;
  Time time;
  bool operator==(const PortAccess& o) const {
    return port == o.port && value == o.value && write == o.write;
  }
};

// A file descriptor served while the PC waits (host lines register theirs).
struct FdWatch {
  int fd = -1;
  short events = 0;                              // poll() events wanted
  std::function<void(short revents)> onReady;    // called with what poll() returned
};

class Machine : public Backplane {
 public:
  explicit Machine(const BootConfig& config);
  ~Machine() override;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  Clock& clock() override { return clock_; }
  Time now() const { return clock_.now(); }
  // COM1..COM4 at 0x3F8, 0x2F8, 0x3E8, 0x2E8 on IRQ 4, 3, 4, 3.
  Uart16550& uart(int com);
  PicPair& pic();

  // Connects a line backend to the UART of a COM port (1..4).
  void attachLine(int com, LineBackend* backend) override;
  // Devices outside the PC (the simulated machine) that need clock events.
  void attachDevice(Device* device) override;

  uint8_t portIn(uint16_t port);
  void portOut(uint16_t port, uint8_t value);

  Handler vector(uint8_t n) const { return vectors_[n]; }
  // The vector holds what the PC booted with.
  bool vectorAtBoot(uint8_t n) const;
  // A COM port (1..4) is as the PC booted it as far as interrupts go: its
  // IRQ masked at the PIC and its vector back to the boot handler.
  bool comReleased(int com) const;
  void setVector(uint8_t n, Handler h);
  ExitHook exitHook() const { return exitHook_; }
  void setExitHook(ExitHook h) { exitHook_ = h; }

  void delay(uint32_t ms);
  // Lets machine time pass until `fd` is readable (or `timeoutMs` of wall time,
  // -1 for none). Fast mode runs the world until idle first. Returns true when
  // the fd is readable, false on time-out.
  bool waitReadable(int fd, int timeoutMs);

  // Delivers pending interrupts now (no-op inside a handler).
  void deliverInterrupts();

  // Port-access trace for tests.
  void setTrace(bool on) { traceOn_ = on; }
  std::vector<PortAccess>& trace() { return trace_; }

  void addFdWatch(FdWatch watch);
  void removeFdWatch(int fd);

  // Called by Halt after the exit hooks, before the process ends (sim state dump, ...).
  void addEndHandler(std::function<void(int code)> handler) { endHandlers_.push_back(std::move(handler)); }
  const std::vector<std::function<void(int)>>& endHandlers() const { return endHandlers_; }

 private:
  uint8_t dispatchIn(uint16_t port);
  void dispatchOut(uint16_t port, uint8_t value);
  void uartIrqChanged(int index, bool level);
  void tick();
  void syncPaced();
  void pacedWait(Time until, int extraFd, bool* extraReady);
  void pollOnce(Time timeout, bool withWatches, int extraFd, bool* extraReady);
  void noteRead(uint16_t port, uint8_t value);

  BootConfig config_;
  Clock clock_;
  std::unique_ptr<PicPair> pic_;
  std::unique_ptr<Uart16550> uarts_[4];
  Handler vectors_[256];
  ExitHook exitHook_ = nullptr;
  bool inHandler_ = false;
  bool traceOn_ = false;
  std::vector<PortAccess> trace_;
  std::vector<FdWatch> fdWatches_;
  std::vector<std::function<void(int)>> endHandlers_;
  bool uartIrq_[4] = {false, false, false, false};
  int64_t wallStart_ = 0;
  int64_t lastWatchPoll_ = 0;
  // Paced-mode spin detection: the last value read from a few ports.
  uint32_t idlePolls_ = 0;
  struct PolledPort {
    uint16_t port = 0xFFFF;
    uint8_t value = 0;
  };
  PolledPort polled_[4];
  unsigned nextPolled_ = 0;
};

// Creates a fresh PC (and makes it current), replacing any earlier one.
Machine& Boot(const BootConfig& config = {});
// The current PC; Boot() must have run.
Machine& Pc();
bool Booted();

// What Halt does once the hooks and end handlers have run. The default ends
// the process; tests install one that throws HaltException.
struct HaltException {
  int code;
};
using FinalAction = void (*)(int code);
void SetFinalAction(FinalAction action);
void ThrowOnHalt(int code);  // a FinalAction for tests

// Signals: SIGINT, SIGTERM and SIGHUP only set a flag; the next platform call
// sees it and halts with code 255.
void InstallSignalHandlers();
bool SignalPending();
void CheckSignals();

}  // namespace pc
