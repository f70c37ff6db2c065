#include "platform/exit_chain.h"

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace pc {

namespace {

ExitHook g_exitHook = nullptr;
FinalAction g_finalAction = nullptr;
TerminalEnd g_terminalEnd = nullptr;
std::vector<std::function<void(int)>> g_endHandlers;
volatile std::sig_atomic_t g_signal = 0;
// 0 running, 1 running the exit hooks, 2 platform end handling.
int g_haltStage = 0;
int g_haltCode = 0;
std::string g_haltMessage;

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

ExitHook GetExitHook() { return g_exitHook; }
void SetExitHook(ExitHook hook) { g_exitHook = hook; }
void SetHaltMessage(std::string message) { g_haltMessage = std::move(message); }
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

void ResetExitChain() {
  g_exitHook = nullptr;
  g_endHandlers.clear();
  g_signal = 0;
  g_haltStage = 0;
  g_haltCode = 0;
  g_haltMessage.clear();
}

}  // namespace pc
