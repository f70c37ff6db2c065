#include "platform/pc.h"

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/pic8259.h"
#include "platform/posix.h"
#include "platform/uart16550.h"

namespace pc {

namespace {

constexpr uint16_t kComBase[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr int kComIrq[4] = {4, 3, 4, 3};

constexpr uint8_t kEoi = PicPair::OCW2_EOI;

// Unchanged reads in a row after which a paced-mode polling loop sleeps.
constexpr uint32_t kSpinReads = 64;
// In paced mode with only simulated devices, machine time may run this far
// ahead of the wall clock, so that a loop of 1 ms delays wakes the CPU every
// few milliseconds instead of every one. Nobody outside can tell: the
// simulated machine lives on machine time, and the operator is far slower.
constexpr Time kPacedLead = Milliseconds(4);

std::unique_ptr<Machine> g_machine;
FinalAction g_finalAction = nullptr;
volatile std::sig_atomic_t g_signal = 0;
// 0 running, 1 running the exit hooks, 2 platform end handling.
int g_haltStage = 0;
int g_haltCode = 0;
std::string g_haltMessage;

// What an unused vector holds: acknowledge the controller the IRQ came
// through, and nothing else.
void DefaultMasterEoi() { PortOut(PicPair::kMasterCommand, kEoi); }
void DefaultSlaveEoi() {
  PortOut(PicPair::kSlaveCommand, kEoi);
  PortOut(PicPair::kMasterCommand, kEoi);
}
void DefaultIgnore() {}

Handler DefaultHandler(uint8_t vector) {
  if (vector >= PicPair::kBiosMasterBase && vector < PicPair::kBiosMasterBase + 8)
    return &DefaultMasterEoi;
  if (vector >= PicPair::kBiosSlaveBase && vector < PicPair::kBiosSlaveBase + 8)
    return &DefaultSlaveEoi;
  return &DefaultIgnore;
}

void OnSignal(int sig) { g_signal = sig; }

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

void DefaultFinalAction(int code) {
  std::fflush(nullptr);
  std::exit(code);
}

[[noreturn]] void FinishHalt() {
  const int code = g_haltCode;
  g_haltStage = 0;
  (g_finalAction ? g_finalAction : &DefaultFinalAction)(code);
  std::abort();  // a final action must not return
}

}  // namespace

// ---- The machine ------------------------------------------------------------

Machine::Machine(const BootConfig& config) : config_(config), clock_(config.mode) {
  pic_ = std::make_unique<PicPair>();
  for (int i = 0; i < 4; ++i) {
    uarts_[i] = std::make_unique<Uart16550>(
        clock_, Uart16550::Config{kComBase[i], config.fifo[i]},
        [this, i](bool level) { uartIrqChanged(i, level); });
  }
  for (int n = 0; n < 256; ++n) vectors_[n] = DefaultHandler(static_cast<uint8_t>(n));
  clock_.setAfterEvent([this] { deliverInterrupts(); });
  wallStart_ = MonotonicNs();
  lastWatchPoll_ = wallStart_;
}

Machine::~Machine() { clock_.setAfterEvent(nullptr); }

Uart16550& Machine::uart(int com) {
  if (com < 1 || com > 4) {
    std::fprintf(stderr, "sonaria: no COM%d on this PC\n", com);
    std::abort();
  }
  return *uarts_[com - 1];
}

PicPair& Machine::pic() { return *pic_; }

void Machine::attachLine(int com, LineBackend* backend) { uart(com).attachLine(backend); }

void Machine::attachDevice(Device* device) { clock_.attach(device); }

void Machine::uartIrqChanged(int index, bool level) {
  // COM1/COM3 and COM2/COM4 share a line; it is high while either drives it.
  uartIrq_[index] = level;
  const int irq = kComIrq[index];
  bool any = false;
  for (int i = 0; i < 4; ++i)
    if (kComIrq[i] == irq) any = any || uartIrq_[i];
  pic_->setIrq(irq, any);
}

void Machine::setVector(uint8_t n, Handler h) { vectors_[n] = h ? h : DefaultHandler(n); }

bool Machine::vectorAtBoot(uint8_t n) const { return vectors_[n] == DefaultHandler(n); }

bool Machine::comReleased(int com) const {
  static constexpr int kIrq[4] = {4, 3, 4, 3};
  if (com < 1 || com > 4) return false;
  const int irq = kIrq[com - 1];
  return (pic_->imr(0) & (1u << irq)) != 0 && vectorAtBoot(static_cast<uint8_t>(0x08 + irq));
}

uint8_t Machine::dispatchIn(uint16_t port) {
  switch (port) {
    case PicPair::kMasterCommand:
    case PicPair::kMasterData:
    case PicPair::kSlaveCommand:
    case PicPair::kSlaveData:
      return pic_->read(port);
    default:
      break;
  }
  for (auto& u : uarts_) {
    if (port >= u->basePort() && port < u->basePort() + Uart16550::kRegisterCount)
      return u->read(static_cast<uint8_t>(port - u->basePort()));
  }
  return 0xFF;  // nothing on the bus answers
}

void Machine::dispatchOut(uint16_t port, uint8_t value) {
  switch (port) {
    case PicPair::kMasterCommand:
    case PicPair::kMasterData:
    case PicPair::kSlaveCommand:
    case PicPair::kSlaveData:
      pic_->write(port, value);
      return;
    default:
      break;
  }
  for (auto& u : uarts_) {
    if (port >= u->basePort() && port < u->basePort() + Uart16550::kRegisterCount) {
      u->write(static_cast<uint8_t>(port - u->basePort()), value);
      return;
    }
  }
}

uint8_t Machine::portIn(uint16_t port) {
  CheckSignals();
  const Time at = clock_.now();
  const uint8_t value = dispatchIn(port);
  if (traceOn_) trace_.push_back({port, value, false, at});
  tick();
  deliverInterrupts();
  noteRead(port, value);
  return value;
}

void Machine::portOut(uint16_t port, uint8_t value) {
  CheckSignals();
  const Time at = clock_.now();
  dispatchOut(port, value);
  if (traceOn_) trace_.push_back({port, value, true, at});
  idlePolls_ = 0;
  tick();
  deliverInterrupts();
}

void Machine::tick() {
  // Inside a handler time moves by the access alone even in paced mode: a
  // catch-up to the wall clock there could bring in several bytes while
  // interrupts are held, and overrun a UART without FIFO.
  if (clock_.mode() == Clock::Mode::Fast || inHandler_)
    clock_.advanceTo(clock_.now() + Microseconds(1));  // one ISA bus access
  else
    syncPaced();
}

void Machine::syncPaced() {
  const int64_t wall = MonotonicNs();
  clock_.advanceTo(wall - wallStart_);
  // Host lines are served now and then even while the program never waits.
  if (!fdWatches_.empty() && wall - lastWatchPoll_ >= Milliseconds(1)) {
    lastWatchPoll_ = wall;
    pollOnce(0, true, -1, nullptr);
  }
}

void Machine::noteRead(uint16_t port, uint8_t value) {
  bool same = false;
  PolledPort* slot = nullptr;
  for (auto& p : polled_) {
    if (p.port == port) slot = &p;
  }
  if (slot) {
    same = slot->value == value;
  } else {
    slot = &polled_[nextPolled_++ % 4];
    slot->port = port;
  }
  slot->value = value;
  if (!same) {
    idlePolls_ = 0;
    return;
  }
  // A loop that keeps reading the same status (LSR while a byte is on the
  // wire, say) sees nothing new before the next device event. In paced mode
  // it would burn a whole core for nothing: sleep until then, at most 1 ms,
  // so that host fds are still served promptly. In fast mode, jump there:
  // the loop would only have ticked its way to the same point.
  if (++idlePolls_ < kSpinReads) return;
  if (clock_.mode() == Clock::Mode::Fast) {
    const Time next = clock_.nextEventTime();
    if (next != kNever && next > clock_.now()) {
      clock_.advanceTo(next);
      deliverInterrupts();
    }
    idlePolls_ = 0;
    return;
  }
  const Time wake = std::min(clock_.nextEventTime(), clock_.now() + Milliseconds(1));
  pacedWait(wake, -1, nullptr);
}

void Machine::deliverInterrupts() {
  if (inHandler_) return;
  for (;;) {
    const int vector = pic_->acknowledge();
    if (vector < 0) return;
    struct Held {
      bool& flag;
      ~Held() { flag = false; }
    } held{inHandler_};
    inHandler_ = true;
    vectors_[vector]();
  }
}

void Machine::delay(uint32_t ms) {
  CheckSignals();
  if (clock_.mode() == Clock::Mode::Fast) {
    clock_.advanceTo(clock_.now() + Milliseconds(ms));
    deliverInterrupts();
    return;
  }
  ConFlush();  // the operator sees what happened before the wait
  syncPaced();
  const Time until = clock_.now() + Milliseconds(ms);
  if (fdWatches_.empty()) {
    // No host line to keep in step with: sleep only while machine time would
    // be too far ahead, then run the rest of the delay's events at once.
    pacedWait(until - kPacedLead, -1, nullptr);
    clock_.advanceTo(until);
    deliverInterrupts();
    return;
  }
  pacedWait(until, -1, nullptr);
}

bool Machine::waitReadable(int fd, int timeoutMs) {
  CheckSignals();
  if (clock_.mode() == Clock::Mode::Fast) {
    // The operator is always slower than the machine: let it finish first.
    clock_.runUntilIdle();
    deliverInterrupts();
    const int64_t deadline = timeoutMs < 0 ? kNever : MonotonicNs() + Milliseconds(timeoutMs);
    for (;;) {
      CheckSignals();
      const int64_t left = deadline == kNever ? -1 : std::max<int64_t>(0, deadline - MonotonicNs());
      bool ready = false;
      pollOnce(left, false, fd, &ready);
      if (ready) return true;
      if (left == 0) return false;
    }
  }
  syncPaced();
  bool ready = false;
  pacedWait(timeoutMs < 0 ? kNever : clock_.now() + Milliseconds(timeoutMs), fd, &ready);
  return ready;
}

void Machine::pacedWait(Time until, int extraFd, bool* extraReady) {
  for (;;) {
    CheckSignals();
    syncPaced();
    deliverInterrupts();
    if (extraReady && *extraReady) return;
    const Time now = clock_.now();
    const bool last = now >= until;
    if (last && extraFd < 0) return;
    Time timeout = 0;
    if (!last) {
      const Time wake = std::min(until, clock_.nextEventTime());
      timeout = wake == kNever ? -1 : std::max<Time>(0, wake - (MonotonicNs() - wallStart_));
    }
    pollOnce(timeout, true, extraFd, extraReady);
    if (last) return;
  }
}

void Machine::pollOnce(Time timeout, bool withWatches, int extraFd, bool* extraReady) {
  std::vector<FdWatch> watches;
  if (withWatches) watches = fdWatches_;  // a callback may add or remove watches
  std::vector<pollfd> fds;
  for (const auto& w : watches) fds.push_back({w.fd, w.events, 0});
  if (extraFd >= 0) fds.push_back({extraFd, POLLIN, 0});

  timespec ts{};
  timespec* tsp = nullptr;
  if (timeout >= 0) {
    ts.tv_sec = static_cast<time_t>(timeout / 1000000000LL);
    ts.tv_nsec = static_cast<long>(timeout % 1000000000LL);
    tsp = &ts;
  }
  // The signals stay blocked from the last look at the flag until ppoll
  // waits, so one arriving in between interrupts the wait (EINTR) instead
  // of being noticed only after it.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  sigprocmask(SIG_BLOCK, &block, &old);
  if (SignalPending()) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    CheckSignals();
    return;
  }
  const int r = ppoll(fds.data(), fds.size(), tsp, &old);
  const int err = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (r < 0) {
    if (err == EINTR) {
      CheckSignals();
      return;
    }
    g_haltMessage = std::string("sonaria: poll failed: ") + std::strerror(err);
    Halt(255);
  }
  if (r == 0) return;
  for (size_t i = 0; i < watches.size(); ++i)
    if (fds[i].revents && watches[i].onReady) watches[i].onReady(fds[i].revents);
  if (extraFd >= 0 && fds.back().revents && extraReady) *extraReady = true;
}

void Machine::addFdWatch(FdWatch watch) {
  for (auto& w : fdWatches_) {
    if (w.fd == watch.fd) {
      w = std::move(watch);
      return;
    }
  }
  fdWatches_.push_back(std::move(watch));
}

void Machine::removeFdWatch(int fd) {
  fdWatches_.erase(std::remove_if(fdWatches_.begin(), fdWatches_.end(),
                                  [fd](const FdWatch& w) { return w.fd == fd; }),
                   fdWatches_.end());
}

// ---- Boot and the current PC ------------------------------------------------------

Machine& Boot(const BootConfig& config) {
  g_machine.reset();
  g_haltStage = 0;
  g_machine = std::make_unique<Machine>(config);
  return *g_machine;
}

Machine& Pc() {
  if (!g_machine) {
    std::fprintf(stderr, "sonaria: the PC was used before Boot\n");
    std::abort();
  }
  return *g_machine;
}

bool Booted() { return g_machine != nullptr; }

// ---- The platform API ----------------------------------------------------------------

uint8_t PortIn(uint16_t port) { return Pc().portIn(port); }
void PortOut(uint16_t port, uint8_t value) { Pc().portOut(port, value); }
Handler GetVector(uint8_t vector) { return Pc().vector(vector); }
void SetVector(uint8_t vector, Handler handler) { Pc().setVector(vector, handler); }
ExitHook GetExitHook() { return g_machine ? g_machine->exitHook() : nullptr; }
void SetExitHook(ExitHook hook) { Pc().setExitHook(hook); }
void Delay(uint32_t ms) { Pc().delay(ms); }

void Halt(int code) {
  // A Halt from an exit hook takes over: its code counts, and it carries on
  // with the rest of the chain. One from the end handling goes straight to
  // the final action.
  g_haltCode = code;
  if (g_haltStage == 2) FinishHalt();
  g_haltStage = 1;
  while (g_machine) {
    const ExitHook hook = g_machine->exitHook();
    if (!hook) break;
    g_machine->setExitHook(nullptr);
    hook();
  }
  g_haltStage = 2;
  if (!g_haltMessage.empty()) ConBreakLine();
  ConClose();
  // After the terminal is restored, so the line lands in cooked mode.
  if (!g_haltMessage.empty()) {
    std::fprintf(stderr, "%s\n", g_haltMessage.c_str());
    g_haltMessage.clear();
  }
  if (g_machine) {
    const auto handlers = g_machine->endHandlers();
    for (const auto& h : handlers) h(g_haltCode);
  }
  FinishHalt();
}

void SetFinalAction(FinalAction action) { g_finalAction = action; }

void ThrowOnHalt(int code) { throw HaltException{code}; }

// ---- Signals -------------------------------------------------------------------------

void InstallSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read or poll returns EINTR and we look
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

bool SignalPending() { return g_signal != 0; }

void CheckSignals() {
  const int sig = g_signal;
  if (sig == 0 || g_haltStage != 0) return;
  g_signal = 0;
  g_haltMessage = std::string("sonaria: stopped by ") + SignalName(sig);
  Halt(255);
}

}  // namespace pc
