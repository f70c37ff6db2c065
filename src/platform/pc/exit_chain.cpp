#include "platform/pc/exit_chain.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix.h"

namespace pc {

namespace {

ExitHook g_exitHook = nullptr;
FinalAction g_finalAction = nullptr;
TerminalEnd g_terminalEnd = nullptr;
std::vector<std::function<void(int)>> g_endHandlers;
// 0 running, 1 running the exit hooks, 2 platform end handling.
int g_haltStage = 0;
int g_haltCode = 0;
std::string g_haltMessage;
StopReason g_stopReason;
bool g_stopReasonSet = false;

TerminalRescue g_terminalRescue = nullptr;

// Signals whose default ends the process and that come from outside
// (EndingSignals): the handler only sets a flag. Those the CPU raises for a
// fault, and abort(), cannot be resumed: the terminal is put back and the
// default action runs.
constexpr int kFaultSignals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

sigset_t g_caught;  // every signal OnSignal sets the flag for

void OnSignal(int sig) { detail::pendingSignal = sig; }

void OnFault(int sig, siginfo_t* info, void*) {
  // Sent by another process: as good as any other signal that ends us.
  if (info && info->si_code <= 0 && info->si_pid != getpid()) {
    detail::pendingSignal = sig;
    return;
  }
  if (g_terminalRescue) g_terminalRescue();
  signal(sig, SIG_DFL);
  raise(sig);  // delivered when the handler returns
}

std::string SignalName(int sig) {
  if (const char* abbrev = sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  return "signal " + std::to_string(sig);
}

void DefaultFinalAction(int code) {
  std::fflush(nullptr);
  std::exit(code);
}

[[noreturn]] void FinishHalt() {
  const int code = g_haltCode;
  g_haltStage = 0;
  g_stopReason = {};
  g_stopReasonSet = false;
  (g_finalAction ? g_finalAction : &DefaultFinalAction)(code);
  std::abort();  // a final action must not return
}

}  // namespace

ExitHook GetExitHook() { return g_exitHook; }
void SetExitHook(ExitHook hook) { g_exitHook = hook; }
void SetHaltMessage(std::string message) { g_haltMessage = std::move(message); }

void SetStopReason(StopCause cause, std::string_view message) {
  if (g_stopReasonSet) return;
  g_stopReasonSet = true;
  g_stopReason = {cause, std::string(message)};
}

const StopReason& LastStopReason() { return g_stopReason; }
void SetTerminalEnd(TerminalEnd end) { g_terminalEnd = end; }
void AddEndHandler(std::function<void(int code)> handler) { g_endHandlers.push_back(std::move(handler)); }

void Halt(int code) {
  // A Halt from an exit hook takes over: its code counts, and it carries on
  // with the rest of the chain. One from the end handling goes straight to
  // the final action.
  g_haltCode = code;
  if (g_haltStage == 2) FinishHalt();
  g_haltStage = 1;
  while (const ExitHook hook = g_exitHook) {
    g_exitHook = nullptr;
    hook();
  }
  g_haltStage = 2;
  if (g_terminalEnd) g_terminalEnd(!g_haltMessage.empty());
  // After the terminal is restored, so the line lands in cooked mode.
  if (!g_haltMessage.empty()) {
    std::fprintf(stderr, "%s\n", g_haltMessage.c_str());
    g_haltMessage.clear();
  }
  const auto handlers = g_endHandlers;  // a handler may add another
  for (const auto& h : handlers) h(g_haltCode);
  FinishHalt();
}

void SetFinalAction(FinalAction action) { g_finalAction = action; }

void ThrowOnHalt(int code) { throw HaltException{code}; }

void SetTerminalRescue(TerminalRescue rescue) { g_terminalRescue = rescue; }

void InstallSignalHandlers() {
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
    const bool ours = (now.sa_flags & SA_SIGINFO) ? now.sa_sigaction == &OnFault
                                                  : now.sa_handler == &OnSignal ||
                                                        (sig == SIGPIPE && now.sa_handler == SIG_IGN);
    if (ours) signal(sig, SIG_DFL);
  }
  sigemptyset(&g_caught);
  detail::pendingSignal = 0;
}

const sigset_t& CaughtSignals() { return g_caught; }

namespace detail {

volatile std::sig_atomic_t pendingSignal = 0;

void HaltForSignal() {
  const int sig = pendingSignal;
  if (sig == 0 || g_haltStage != 0) return;
  detail::pendingSignal = 0;
  SetStopReason(StopCause::Signal, "stopped by " + SignalName(sig));
  g_haltMessage = "sonaria: stopped by " + SignalName(sig);
  Halt(255);
}

}  // namespace detail

void HaltWithMessage(const std::string& message) {
  if (g_haltMessage.empty()) g_haltMessage = message;
  if (g_haltStage == 0) Halt(255);
  g_haltCode = 255;  // already on the way out: the end is a failure all the same
}

bool Halting() { return g_haltStage != 0; }

void ResetExitChain() {
  g_exitHook = nullptr;
  g_endHandlers.clear();
  detail::pendingSignal = 0;
  g_haltStage = 0;
  g_haltCode = 0;
  g_haltMessage.clear();
  g_stopReason = {};
  g_stopReasonSet = false;
}

}  // namespace pc
