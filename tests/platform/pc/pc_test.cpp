#include "platform/pc/pc.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include "platform/chips/pic8259.h"
#include "platform/chips/uart16550.h"
#include "platform/com_ports.h"
#include "support/pc_fixture.h"
#include "support/port_access_print.h"
#include "support/scripted_line.h"

namespace {

using pc::PortAccess;
using pc::Time;
namespace U = pc::uart;

PortAccess R(uint16_t port, uint8_t v) { return {port, v, false, 0}; }
PortAccess W(uint16_t port, uint8_t v) { return {port, v, true, 0}; }

// What the test handlers and hooks saw, in order.
std::vector<std::string> g_log;
std::vector<uint8_t> g_received;

class PcMachineTest : public testing_support::PcTest {
 protected:
  void SetUp() override {
    g_log.clear();
    g_received.clear();
    PcTest::SetUp();
    plugLine();
  }
  void TearDown() override {
    line.reset();
    pc::SetExitHook(nullptr);
  }
  void boot(const pc::BootConfig& config) {
    line.reset();
    reset(config);
    plugLine();
  }
  void plugLine() {
    line = std::make_unique<testing_support::ScriptedLine>(machine().clock());
    machine().attachLine(1, line.get());
  }
  // COM1 at 9600 8N1, receive interrupt on, OUT2 on, IRQ 4 unmasked.
  static void openCom1() {
    constexpr uint16_t base = pc::Com(1).base;
    pc::PortOut(base + U::LCR, U::LCR_DLAB);
    pc::PortOut(base + U::DLL, 12);
    pc::PortOut(base + U::DLM, 0);
    pc::PortOut(base + U::LCR, 0x03);  // 8N1
    pc::PortOut(base + U::IER, U::IER_ERBFI);
    pc::PortOut(base + U::MCR, U::MCR_DTR | U::MCR_RTS | U::MCR_OUT2);
    pc::PortOut(pc::pic::kMasterData,
                static_cast<uint8_t>(pc::PortIn(pc::pic::kMasterData) & ~pc::pic::MaskBit(pc::Com(1).irq)));
  }

  std::unique_ptr<testing_support::ScriptedLine> line;
};

void Com1Handler() {
  g_log.push_back("irq4");
  g_received.push_back(pc::PortIn(pc::Com(1).base + U::RBR));
  pc::PortOut(pc::pic::kMasterCommand, pc::pic::OCW2_EOI);
}

TEST_F(PcMachineTest, PortsReachTheChipsAndTheTraceRecordsEachAccess) {
  machine().setTrace(true);
  const Time t0 = machine().now();
  EXPECT_EQ(pc::PortIn(0x300), 0xFF);  // nothing there
  pc::PortOut(0x300, 0x12);
  EXPECT_EQ(pc::PortIn(0x21), 0xB8);
  pc::PortOut(0x2FF, 0xA5);  // COM2 scratch
  pc::PortOut(0x3EF, 0x5A);  // COM3 scratch
  EXPECT_EQ(pc::PortIn(0x2FF), 0xA5);
  EXPECT_EQ(pc::PortIn(0x3EF), 0x5A);
  EXPECT_EQ(pc::PortIn(0x2EF), 0x00);
  EXPECT_EQ(pc::PortIn(0xA1), 0x8F);
  EXPECT_EQ(pc::PortIn(0x3FD), 0x60);
  const std::vector<PortAccess> expected = {R(0x300, 0xFF), W(0x300, 0x12), R(0x21, 0xB8),  W(0x2FF, 0xA5),
                                            W(0x3EF, 0x5A), R(0x2FF, 0xA5), R(0x3EF, 0x5A), R(0x2EF, 0x00),
                                            R(0xA1, 0x8F),  R(0x3FD, 0x60)};
  EXPECT_EQ(machine().trace(), expected);
  // One microsecond per access.
  for (size_t i = 0; i < machine().trace().size(); ++i)
    EXPECT_EQ(machine().trace()[i].time, t0 + pc::Microseconds(static_cast<int64_t>(i)));
  EXPECT_EQ(machine().now(), t0 + pc::Microseconds(10));
  EXPECT_EQ(machine().uart(3).basePort(), 0x3E8);
  EXPECT_EQ(machine().uart(4).basePort(), 0x2E8);
}

TEST(PortAccessPrint, AFailedTraceComparisonShowsDirectionPortAndValue) {
  EXPECT_EQ(testing::PrintToString(std::vector<PortAccess>{W(0x3FB, 0x80), R(0x3FD, 0x60)}),
            "{ out 3FB <- 80, in 3FD -> 60 }");
}

TEST_F(PcMachineTest, DriverSetUpTraceAndTheDivisorHighByte) {
  machine().setTrace(true);
  // 300 baud: divisor 384 needs its high byte.
  pc::PortOut(0x3FB, 0x80);
  pc::PortOut(0x3F8, 384 & 0xFF);
  pc::PortOut(0x3F9, 384 >> 8);
  pc::PortOut(0x3FB, 0x1A);
  EXPECT_EQ(machine().trace(),
            (std::vector<PortAccess>{W(0x3FB, 0x80), W(0x3F8, 0x80), W(0x3F9, 0x01), W(0x3FB, 0x1A)}));
  EXPECT_EQ(machine().uart(1).format(), pc::LineFormat::Make(300, 7, pc::Parity::Even));
  EXPECT_EQ(line->formats().back(), machine().uart(1).format());
}

TEST_F(PcMachineTest, ByteFromTheLineReachesTheVectorHandler) {
  pc::SetVector(0x0C, &Com1Handler);
  openCom1();
  line->sendAt(machine().now() + pc::Milliseconds(3), "h");
  line->sendAt(machine().now() + pc::Milliseconds(4), "i");
  machine().setTrace(true);
  pc::Delay(2);
  EXPECT_TRUE(g_received.empty());
  pc::Delay(3);
  EXPECT_EQ(g_received, (std::vector<uint8_t>{'h', 'i'}));
  // The handler's own accesses are in the trace.
  EXPECT_EQ(machine().trace(), (std::vector<PortAccess>{R(0x3F8, 'h'), W(0x20, 0x20), R(0x3F8, 'i'), W(0x20, 0x20)}));
  EXPECT_EQ(machine().pic().isr(0), 0);

  // Masked at the PIC: nothing is delivered until the mask opens.
  pc::PortOut(0x21, pc::PortIn(0x21) | 0x10);
  line->sendAt(machine().now() + pc::Milliseconds(1), "!");
  pc::Delay(2);
  EXPECT_EQ(g_received.size(), 2u);
  pc::PortOut(0x21, pc::PortIn(0x21) & 0xEF);
  EXPECT_EQ(g_received.back(), '!');
}

// Opens IRQ 3, whose request is waiting, while the receive handler runs:
// although of higher priority, it must wait until the handler has returned.
void NestingHandler() {
  g_log.push_back("rx in");
  pc::PortIn(0x3F8);
  pc::PortOut(0x21, pc::PortIn(0x21) & 0xF7);
  g_log.push_back("rx out");
  pc::PortOut(0x20, 0x20);
}
void Com2Handler() {
  g_log.push_back("com2");
  pc::PortIn(0x2FA);  // IIR read clears COM2's THRE interrupt
  pc::PortOut(0x20, 0x20);
}

TEST_F(PcMachineTest, InterruptsAreHeldWhileAHandlerRuns) {
  pc::SetVector(0x0C, &NestingHandler);
  pc::SetVector(0x0B, &Com2Handler);
  openCom1();
  pc::PortOut(0x2FC, 0x08);
  pc::PortOut(0x2F9, 0x02);  // COM2 THRE: raises IRQ 3, still masked
  EXPECT_EQ(machine().pic().irr(0) & 0x08, 0x08);
  line->sendAt(machine().now() + pc::Milliseconds(1), "x");
  pc::Delay(2);
  EXPECT_EQ(g_log, (std::vector<std::string>{"rx in", "rx out", "com2"}));
  EXPECT_EQ(machine().pic().isr(0), 0);
}

void HookA();
void HookB();
pc::ExitHook g_savedA = nullptr;
pc::ExitHook g_savedB = nullptr;
int g_haltInHook = -1;
void HookA() {
  g_log.push_back("A");
  pc::SetExitHook(g_savedA);
}
void HookB() {
  g_log.push_back("B");
  pc::SetExitHook(g_savedB);
  if (g_haltInHook >= 0) pc::Halt(g_haltInHook);
}
void HookThatFails() { pc::HaltWithMessage("sonaria: output error: broken"); }

TEST_F(PcMachineTest, HaltRunsTheExitChainThenUnwinds) {
  g_haltInHook = -1;
  g_savedA = pc::GetExitHook();
  pc::SetExitHook(&HookA);
  g_savedB = pc::GetExitHook();
  pc::SetExitHook(&HookB);
  pc::HaltException end = haltEnd([] {
    pc::SetStopReason(pc::StopCause::Input, "end of input");
    pc::SetStopReason(pc::StopCause::Signal, "the first reason counts");
    pc::Halt(3);
  });
  EXPECT_EQ(end.code, 3);
  EXPECT_EQ(end.message, "");
  EXPECT_EQ(end.reason.cause, pc::StopCause::Input);
  EXPECT_EQ(end.reason.message, "end of input");
  EXPECT_EQ(g_log, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(pc::GetExitHook(), nullptr);
  EXPECT_FALSE(pc::Halting());

  // A Halt inside a hook carries on with the chain, with its own code.
  g_log.clear();
  g_haltInHook = 7;
  pc::SetExitHook(&HookA);
  g_savedB = pc::GetExitHook();
  pc::SetExitHook(&HookB);
  EXPECT_EQ(haltCode([] { pc::Halt(0); }), 7);
  EXPECT_EQ(g_log, (std::vector<std::string>{"B", "A"}));
  g_haltInHook = -1;

  // A failure while the hooks run makes the end a failure, with its message
  // unless the Halt had one.
  g_log.clear();
  pc::SetExitHook(&HookThatFails);
  end = haltEnd([] { pc::Halt(0); });
  EXPECT_EQ(end.code, 255);
  EXPECT_EQ(end.message, "sonaria: output error: broken");
  pc::SetExitHook(&HookThatFails);
  end = haltEnd([] { pc::HaltWithMessage("sonaria: first"); });
  EXPECT_EQ(end.message, "sonaria: first");

  // And the next Halt starts afresh, as reason, message and code go.
  end = haltEnd([] { pc::Halt(1); });
  EXPECT_EQ(end.code, 1);
  EXPECT_EQ(end.message, "");
  EXPECT_EQ(end.reason.cause, pc::StopCause::Program);
  EXPECT_EQ(end.reason.message, "");
  EXPECT_TRUE(g_log.empty());
}

TEST_F(PcMachineTest, DefaultVectorsOnlySendEndOfInterrupt) {
  // Unmask IRQ 4 and IRQ 10 with nobody's handler on their vectors.
  pc::PortOut(0x21, 0x00);
  pc::PortOut(0xA1, 0x00);
  machine().setTrace(true);
  machine().pic().setIrq(10, true);
  machine().deliverInterrupts();
  machine().pic().setIrq(4, true);
  machine().deliverInterrupts();
  EXPECT_EQ(machine().trace(), (std::vector<PortAccess>{W(0xA0, 0x20), W(0x20, 0x20), W(0x20, 0x20)}));
  EXPECT_EQ(machine().pic().isr(0), 0);
  EXPECT_EQ(machine().pic().isr(1), 0);
  // A null handler puts the default back.
  pc::Handler def = pc::GetVector(0x0C);
  pc::SetVector(0x0C, &Com1Handler);
  pc::SetVector(0x0C, nullptr);
  EXPECT_EQ(pc::GetVector(0x0C), def);
  EXPECT_EQ(pc::GetVector(0x0C), pc::GetVector(0x0B));
  EXPECT_NE(pc::GetVector(0x72), pc::GetVector(0x0C));
  EXPECT_EQ(pc::GetVector(0x21), pc::GetVector(0x80));
}

TEST_F(PcMachineTest, BootConfigChoosesAPlain8250PerPort) {
  pc::BootConfig config;
  config.fifo[1] = false;
  boot(config);
  pc::PortOut(0x3FA, 0xC7);
  pc::PortOut(0x2FA, 0xC7);
  EXPECT_EQ(pc::PortIn(0x3FA), 0xC1);
  EXPECT_EQ(pc::PortIn(0x2FA), 0x01);
  EXPECT_TRUE(machine().uart(1).hasFifo());
  EXPECT_FALSE(machine().uart(2).hasFifo());
}

TEST_F(PcMachineTest, Com1AndCom3ShareIrq4) {
  pc::PortOut(0x3F9, 0x02);  // THRE interrupts: both raise at once with OUT2
  pc::PortOut(0x3E9, 0x02);
  pc::PortOut(0x3FC, 0x08);
  pc::PortOut(0x3EC, 0x08);
  EXPECT_EQ(machine().pic().irr(0) & 0x10, 0x10);
  pc::PortIn(0x3FA);  // COM1's THRE cleared; COM3 still holds the line
  EXPECT_EQ(machine().pic().irr(0) & 0x10, 0x10);
  pc::PortIn(0x3EA);
  EXPECT_EQ(machine().pic().irr(0) & 0x10, 0x00);
}

TEST_F(PcMachineTest, SendingWaitsOnTemtInFastTime) {
  openCom1();
  const Time start = machine().now();
  for (char c : std::string("ok")) {
    while (!(pc::PortIn(0x3FD) & U::LSR_TEMT)) {
    }
    pc::PortOut(0x3F8, static_cast<uint8_t>(c));
  }
  while (!(pc::PortIn(0x3FD) & U::LSR_TEMT)) {
  }
  ASSERT_EQ(line->sent().size(), 2u);
  EXPECT_EQ(line->sent()[1].byte, 'k');
  const Time ct = pc::LineFormat::Make(9600).charTime();
  EXPECT_GE(line->sent()[1].time - start, 2 * ct);
  EXPECT_LT(line->sent()[1].time - start, 2 * ct + pc::Microseconds(10));
}

TEST_F(PcMachineTest, DelayAndWaitReadableInFastTime) {
  const Time t0 = machine().now();
  pc::Delay(10000);
  EXPECT_EQ(machine().now(), t0 + pc::Seconds(10));
  // Waiting for input runs the world until idle first.
  line->sendAt(machine().now() + pc::Seconds(30), "z");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(machine().waitReadable(fds[0], 0));
  EXPECT_GE(machine().now(), t0 + pc::Seconds(40));
  EXPECT_EQ(machine().uart(1).rxCount(), 1u);
  ASSERT_EQ(write(fds[1], "k", 1), 1);
  EXPECT_TRUE(machine().waitReadable(fds[0], -1));
  close(fds[0]);
  close(fds[1]);
}

TEST_F(PcMachineTest, PacedDelayServesFdWatches) {
  pc::BootConfig config;
  config.mode = pc::Clock::Mode::Paced;
  boot(config);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "w", 1), 1);
  int served = 0;
  machine().addFdWatch({fds[0], POLLIN, [&](short revents) {
                          if (revents & POLLIN) {
                            char c;
                            if (read(fds[0], &c, 1) == 1) ++served;
                          }
                        }});
  // Longer than machine time may lead the wall clock: the delay sleeps.
  const Time t0 = machine().now();
  pc::Delay(10);
  EXPECT_EQ(served, 1);
  EXPECT_GE(machine().now(), t0 + pc::Milliseconds(10));
  machine().removeFdWatch(fds[0]);
  ASSERT_EQ(write(fds[1], "v", 1), 1);
  EXPECT_TRUE(machine().waitReadable(fds[0], 1000));
  EXPECT_EQ(served, 1);
  // A paced LSR spin still sees the byte leave.
  openCom1();
  pc::PortOut(0x3F8, 'p');
  while (!(pc::PortIn(0x3FD) & U::LSR_TEMT)) {
  }
  ASSERT_EQ(line->sent().size(), 1u);
  close(fds[0]);
  close(fds[1]);
}

// Once it runs, a descriptor the PC cannot watch ends the program with the
// reason (a regular file is one epoll refuses).
TEST_F(PcMachineTest, AnFdThatCannotBeWatchedEndsTheProgramWithTheReason) {
  std::string error;
  ASSERT_TRUE(machine().waiter().openWatchSet(error)) << error;
  char path[] = "/tmp/sonaria-watch-XXXXXX";
  const int regular = mkstemp(path);
  ASSERT_GE(regular, 0);
  unlink(path);
  const pc::HaltException end = haltEnd([&] { machine().addFdWatch({regular, POLLIN, [](short) {}}); });
  EXPECT_EQ(end.code, 255);
  EXPECT_EQ(end.message, std::string("sonaria: cannot watch the serial lines: ") + std::strerror(EPERM));
  EXPECT_EQ(end.reason.message, std::string("cannot watch the serial lines: ") + std::strerror(EPERM));
  close(regular);
}

TEST_F(PcMachineTest, EverySignalThatWouldEndTheProgramHaltsAtTheNextPlatformCall) {
  pc::InstallSignalHandlers();
  const struct {
    int sig;
    std::string name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"},          {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
               {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},        {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
               {SIGXCPU, "SIGXCPU"}, {SIGRTMIN + 2, "SIGRTMIN+2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_log.clear();
    g_savedA = pc::GetExitHook();
    pc::SetExitHook(&HookA);
    raise(c.sig);
    EXPECT_TRUE(pc::SignalPending());
    const pc::HaltException end = haltEnd([] { pc::PortIn(0x3FD); });
    EXPECT_EQ(end.message, "sonaria: stopped by " + c.name);
    EXPECT_EQ(end.reason.cause, pc::StopCause::Signal);
    EXPECT_EQ(end.reason.message, "stopped by " + c.name);
    EXPECT_EQ(end.code, 255);
    EXPECT_EQ(g_log, std::vector<std::string>{"A"}) << "the exit hooks ran";
    EXPECT_FALSE(pc::SignalPending());
    EXPECT_EQ(haltCode([] { pc::PortIn(0x3FD); }), -1);
  }
  // A broken pipe is no signal at all: the failed write tells.
  raise(SIGPIPE);
  EXPECT_FALSE(pc::SignalPending());
  EXPECT_EQ(haltCode([] { pc::PortIn(0x3FD); }), -1);
  pc::ResetSignalHandlers();
}

}  // namespace

namespace {

struct Abandoned {};

void HookThatAbandonsHaltWithMessage() {
  pc::HaltWithMessage("left over");
  throw Abandoned{};
}

TEST_F(PcMachineTest, BootStartsTheHaltMachineryAfresh) {
  // Leave every piece of it dirty: a Halt abandoned halfway through its
  // hooks with a message given there, a stop reason, a pending signal and
  // an exit hook.
  pc::SetExitHook(&HookThatAbandonsHaltWithMessage);
  EXPECT_THROW(pc::Halt(9), Abandoned);
  pc::SetStopReason(pc::StopCause::Line, "left over");
  pc::InstallSignalHandlers();
  raise(SIGINT);
  pc::SetExitHook(&HookA);

  boot({});
  EXPECT_FALSE(pc::SignalPending());
  EXPECT_FALSE(pc::Halting());
  EXPECT_EQ(pc::GetExitHook(), nullptr);
  const pc::HaltException end = haltEnd([] { pc::Halt(4); });
  EXPECT_EQ(end.code, 4);
  EXPECT_EQ(end.message, "");
  EXPECT_EQ(end.reason.message, "");
  EXPECT_TRUE(g_log.empty());

  // Not left "halting": a signal now ends the program at the next platform call.
  raise(SIGHUP);
  EXPECT_EQ(haltEnd([] { pc::PortIn(pc::Com(1).base + U::LSR); }).message, "sonaria: stopped by SIGHUP");
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
}

}  // namespace
