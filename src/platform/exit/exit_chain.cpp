#include "platform/exit/exit_chain.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix.h"

namespace pc {

namespace {

ExitHook g_exitHook = nullptr;
// While the exit hooks run: the Halt under way, which a Halt or a failure
// from a hook changes.
bool g_hooksRunning = false;
HaltException g_halt;
StopReason g_stopReason;
bool g_stopReasonSet = false;

CrashRescue g_crashRescue = nullptr;
SentFaults g_sentFaults = SentFaults::End;

// Signals whose default ends the process and that come from outside
// (EndingSignals): the handler only sets a flag. Those the CPU raises for a
// fault, and abort(), cannot be resumed: the crash rescue runs and then the
// default action.
constexpr int kFaultSignals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

sigset_t g_caught;  // every signal OnSignal sets the flag for

void OnSignal(int sig) { detail::pendingSignal = sig; }

void OnFault(int sig, siginfo_t* info, void*) {
  // Sent by another process: as good as any other signal that ends us.
  if (g_sentFaults == SentFaults::End && info && info->si_code <= 0 && info->si_pid != getpid()) {
    detail::pendingSignal = sig;
    return;
  }
  if (g_crashRescue) g_crashRescue();
  signal(sig, SIG_DFL);
  raise(sig);  // delivered when the handler returns
}

StopReason TakeStopReason() {
  StopReason reason = std::move(g_stopReason);
  g_stopReason = {};
  g_stopReasonSet = false;
  return reason;
}

// Runs the rest of the exit-hook chain for the Halt under way and throws it.
// A Halt from a hook lands here again: it takes over with its code, carries
// on with the chain, and its exception is the one that leaves.
[[noreturn]] void RunHooksAndThrow() {
  const bool outer = !g_hooksRunning;
  g_hooksRunning = true;
  struct Done {
    bool outer;
    ~Done() {
      if (outer) g_hooksRunning = false;
    }
  } done{outer};
  while (const ExitHook hook = g_exitHook) {
    g_exitHook = nullptr;
    hook();
  }
  HaltException end = std::move(g_halt);
  g_halt = {};
  end.reason = TakeStopReason();
  throw end;
}

}  // namespace

ExitHook GetExitHook() { return g_exitHook; }
void SetExitHook(ExitHook hook) { g_exitHook = hook; }

void SetStopReason(StopCause cause, std::string_view message) {
  if (g_stopReasonSet) return;
  g_stopReasonSet = true;
  g_stopReason = {cause, std::string(message)};
}

void Halt(int code) {
  if (!g_hooksRunning) g_halt = {};
  g_halt.code = code;
  RunHooksAndThrow();
}

void HaltWithMessage(const std::string& message) {
  // Already on the way out, the end is a failure all the same.
  const bool underWay = g_hooksRunning;
  if (!underWay) g_halt = {};
  if (g_halt.message.empty()) g_halt.message = message;
  g_halt.code = 255;
  if (!underWay) RunHooksAndThrow();
}

bool Halting() { return g_hooksRunning; }

bool HaltingFor(StopCause cause) { return g_hooksRunning && g_stopReasonSet && g_stopReason.cause == cause; }

void SetCrashRescue(CrashRescue rescue) { g_crashRescue = rescue; }

void InstallSignalHandlers(SentFaults sent) {
  g_sentFaults = sent;
  struct sigaction sa {};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read or poll returns EINTR and we look
  g_caught = EndingSignals();
  for (int sig = 1; sig <= SIGRTMAX; ++sig)
    if (sigismember(&g_caught, sig) == 1) sigaction(sig, &sa, nullptr);
  // A write to a closed pipe fails with EPIPE and ends the program like any other write error.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction fault {};
  fault.sa_sigaction = &OnFault;
  sigemptyset(&fault.sa_mask);
  fault.sa_flags = SA_SIGINFO;
  for (const int sig : kFaultSignals) {
    struct sigaction now {};
    // A handler already there (a sanitizer's) has more to say about a crash.
    if (sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL)
      sigaction(sig, &fault, nullptr);
  }
}

void ResetSignalHandlers() {
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    struct sigaction now {};
    if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &now) != 0) continue;
    const bool ours = (now.sa_flags & SA_SIGINFO)
                          ? now.sa_sigaction == &OnFault
                          : now.sa_handler == &OnSignal || (sig == SIGPIPE && now.sa_handler == SIG_IGN);
    if (ours) signal(sig, SIG_DFL);
  }
  sigemptyset(&g_caught);
  detail::pendingSignal = 0;
}

const sigset_t& CaughtSignals() { return g_caught; }

namespace {
volatile std::sig_atomic_t g_waitEnded = 0;
}  // namespace

void EndTheWait() { g_waitEnded = 1; }

bool TakeWaitEnded() {
  if (g_waitEnded == 0) return false;
  g_waitEnded = 0;
  return true;
}

const sigset_t& WaitBlockedSignals() {
  static sigset_t set;
  set = g_caught;
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGCONT);
  return set;
}

std::span<const int> FaultSignals() { return kFaultSignals; }

std::string SignalName(int sig) {
  if (const char* abbrev = sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  return "signal " + std::to_string(sig);
}

namespace detail {

volatile std::sig_atomic_t pendingSignal = 0;

void HaltForSignal() {
  // One that comes while the exit hooks run does not interrupt them.
  const int sig = pendingSignal;
  if (sig == 0 || g_hooksRunning) return;
  detail::pendingSignal = 0;
  SetStopReason(StopCause::Signal, "stopped by " + SignalName(sig));
  HaltWithMessage("sonaria: stopped by " + SignalName(sig));
}

}  // namespace detail

void ResetExitChain() {
  g_exitHook = nullptr;
  detail::pendingSignal = 0;
  g_hooksRunning = false;
  g_halt = {};
  g_stopReason = {};
  g_stopReasonSet = false;
}

}  // namespace pc
