/*
 * Joins clock, PIC, interrupt delivery, UARTs, bus and waiter into one machine and routes the
 * platform's free functions to whichever machine is current. A port access goes to the bus, then
 * lets the waiter tick and pending interrupts run; clock events trigger delivery as well. Boot or
 * CurrentPc must have set g_machine before anything goes through Pc(), which aborts without it.
 */
#include "platform/pc/pc.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/chips/pic8259.h"
#include "platform/chips/uart16550.h"
#include "platform/com_ports.h"
#include "platform/console/console.h"

namespace pc {

namespace {

Computer* g_machine = nullptr;       // the current PC
std::unique_ptr<Computer> g_booted;  // the one Boot made

using Uarts = std::array<std::unique_ptr<Uart16550>, 4>;

// Each callback keeps a reference to `interrupts`, which must therefore outlive the UARTs:
// Computer declares interrupts_ before uarts_, so it is built earlier and destroyed later.
Uarts MakeUarts(Clock& clock, Interrupts& interrupts, const BootConfig& config) {
  Uarts uarts;
  for (int i = 0; i < kComPortCount; ++i) {
    uarts[i] = std::make_unique<Uart16550>(clock, Uart16550::Config{kComPorts[i].base, config.fifo[i]},
                                           [&interrupts, i](bool level) { interrupts.comIrqChanged(i, level); });
  }
  return uarts;
}

std::array<Uart16550*, 4> Pointers(const Uarts& uarts) {
  std::array<Uart16550*, 4> p{};
  for (int i = 0; i < kComPortCount; ++i) p[i] = uarts[i].get();
  return p;
}

}  // namespace

// ---- The machine ------------------------------------------------------------

Computer::Computer(const BootConfig& config)
    : clock_(config.mode),
      pic_(std::make_unique<PicPair>()),
      interrupts_(*pic_),
      uarts_(MakeUarts(clock_, interrupts_, config)),
      bus_(*pic_, Pointers(uarts_)),
      waiter_(clock_, interrupts_) {
  waiter_.setBeforeSleep(config.beforeSleep);
  // An event may raise an IRQ while no port is being accessed, so delivery is tried after events
  // too.
  clock_.setAfterEvent([this] { interrupts_.deliver(); });
}

// The callback captures `this`; clearing it keeps the clock from calling into members already
// being torn down.
Computer::~Computer() { clock_.setAfterEvent(nullptr); }

Uart16550& Computer::uart(int com) {
  if (com < 1 || com > kComPortCount) {
    std::fprintf(stderr, "sonaria: no COM%d on this PC\n", com);
    std::abort();
  }
  return *uarts_[com - 1];
}

PicPair& Computer::pic() { return *pic_; }

void Computer::attachLine(int com, LineBackend* backend) { uart(com).attachLine(backend); }

void Computer::setLineTap(int com, LineTap* tap) {
  // uart() aborts on a port outside 1..4, so it must run before com - 1 is used as an index.
  Uart16550& u = uart(com);
  LineTapFan& fan = taps_[static_cast<size_t>(com - 1)];
  fan.clear();
  // The fan holds even a lone tap, because tellRoundTrip reaches taps through it and not through
  // the UART.
  if (tap) fan.add(tap);
  u.setTap(tap);
}

void Computer::addLineTap(int com, LineTap* tap) {
  Uart16550& u = uart(com);
  LineTapFan& fan = taps_[static_cast<size_t>(com - 1)];
  fan.add(tap);
  // One tap alone is called directly, as a line with a recorder only always was.
  if (fan.size() == 1)
    u.setTap(tap);
  else
    u.widenTap(&fan, *tap);
}

void Computer::attachDevice(Device* device) { clock_.attach(device); }

void Computer::lineLost(int com, const std::string& message) {
  (void)com;
  // Both lines may lead to one machine: the second going is no news.
  if (HaltingFor(StopCause::Line)) return;
  SetStopReason(StopCause::Line, message);
  Halt(255);
}

uint32_t Computer::lineRoundTripMs(int com) {
  const LineBackend* line = uart(com).line();
  return line ? line->roundTripMs() : 0;
}

uint32_t Computer::lineRetransmitMs(int com) {
  const LineBackend* line = uart(com).line();
  return line ? line->retransmitMs() : 0;
}

// A pending signal ends the program before the chip is touched. The value is read before tick()
// and delivery, so a handler run here cannot change what the caller gets.
uint8_t Computer::portIn(uint16_t port) {
  CheckSignals();
  const uint8_t value = bus_.in(port, clock_.now());
  waiter_.tick();
  interrupts_.deliver();
  waiter_.noteRead(port, value);
  return value;
}

void Computer::portOut(uint16_t port, uint8_t value) {
  CheckSignals();
  bus_.out(port, value, clock_.now());
  waiter_.noteWrite();
  waiter_.tick();
  // The write has reached the chip by now, so outside a handler an interrupt it let through is
  // handled before the caller goes on.
  interrupts_.deliver();
}

// ---- Boot and the current PC ------------------------------------------------------

CurrentPc::CurrentPc(Computer& machine) {
  ResetExitChain();
  g_machine = &machine;
}

CurrentPc::~CurrentPc() { g_machine = nullptr; }

Computer& Boot(const BootConfig& config) {
  // Cleared before the old machine is destroyed, so Booted() and WaitOnPc never see a dying one.
  g_machine = nullptr;
  g_booted.reset();
  ResetExitChain();
  g_booted = std::make_unique<Computer>(config);
  g_machine = g_booted.get();
  return *g_machine;
}

Computer& Pc() {
  if (!g_machine) {
    std::fprintf(stderr, "sonaria: the PC was used before Boot\n");
    std::abort();
  }
  return *g_machine;
}

bool Booted() { return g_machine != nullptr; }

bool WaitOnPc(int fd, int timeoutMs) {
  if (g_machine) return g_machine->waitReadable(fd, timeoutMs);
  pollfd p{fd, POLLIN, 0};
  const int r = poll(&p, 1, timeoutMs);
  if (r > 0) return true;
  if (r < 0 && errno != EINTR) return true;  // let read() report the fault
  return false;
}

// ---- The platform API ----------------------------------------------------------------

uint8_t PortIn(uint16_t port) { return Pc().portIn(port); }
void PortOut(uint16_t port, uint8_t value) { Pc().portOut(port, value); }
Handler GetVector(uint8_t vector) { return Pc().vector(vector); }
void SetVector(uint8_t vector, Handler handler) { Pc().setVector(vector, handler); }
void Delay(uint32_t ms) {
  Pc().delay(ms);
  ConNotesDue();  // a remark must not wait for ever for the dialogue's line end
}

uint32_t LineRoundTripMs(int com) {
  // An unknown port gives 0 here; passed on, it would make uart() abort.
  if (com < 1 || com > kComPortCount) return 0;
  return Pc().lineRoundTripMs(com);
}

uint32_t LineRetransmitMs(int com) {
  if (com < 1 || com > kComPortCount) return 0;
  return Pc().lineRetransmitMs(com);
}

void LineRoundTripNote(int com, uint32_t ms, std::string_view text) {
  // tellRoundTrip indexes taps_ with com - 1 unchecked, so a port such as 0 is skipped here; the
  // text is still noted.
  if (com >= 1 && com <= kComPortCount) Pc().tellRoundTrip(com, ms);
  LineNote(text);
}

}  // namespace pc
