#pragma once
// How the program ends: the exit-hook chain, Halt, what happens after it
// (end handlers, the final action) and the signals that end the program.
//
// Knows nothing of the PC or the console: the console registers its own end
// handling here when it opens, and the PC's parts only call Halt.
// The exit hooks and Halt themselves are declared in api.h: Halt runs the
// chain, then the terminal end handling, the halt message, the end handlers,
// and last the final action with the code.
#include <signal.h>

#include <csignal>
#include <functional>
#include <string>

#include "platform/api.h"

namespace pc {

// One line Halt prints on stderr once the terminal is restored.
void SetHaltMessage(std::string message);

// What SetStopReason was told (empty message, Program: nothing, or the
// program ended by itself).
struct StopReason {
  StopCause cause = StopCause::Program;
  std::string message;  // CP437
};
const StopReason& LastStopReason();

// The terminal's part of the end, run right after the exit hooks; it is told
// whether a halt message follows. The console registers it when it opens.
using TerminalEnd = void (*)(bool messageFollows);
void SetTerminalEnd(TerminalEnd end);

// Called by Halt after the exit hooks and the terminal end, in the order
// added, before the process ends (sim state dump, host lines let go, ...).
void AddEndHandler(std::function<void(int code)> handler);

// What Halt does once the hooks and end handlers have run. The default
// flushes stdio and ends the process; tests install one that throws
// HaltException. A final action must not return.
struct HaltException {
  int code;
};
using FinalAction = void (*)(int code);
void SetFinalAction(FinalAction action);
void ThrowOnHalt(int code);  // a FinalAction for tests

// Puts the terminal back as found and nothing else, from a signal handler
// (async-signal-safe). The console registers it when it opens.
using TerminalRescue = void (*)();
void SetTerminalRescue(TerminalRescue rescue);

// Signals: each one whose default would end the process sets a flag; the next
// platform call sees it and halts with code 255. SIGPIPE is ignored (a failed
// write ends the program instead). A fault (SIGSEGV, abort, ...) rescues the
// terminal and ends the process by its default action.
void InstallSignalHandlers();
// Back to the default actions (tests).
void ResetSignalHandlers();
// The signals InstallSignalHandlers catches, to block around a wait.
const sigset_t& CaughtSignals();
namespace detail {
// Set by the signal handlers; the checks below are inline, as every port
// access makes one.
extern volatile std::sig_atomic_t pendingSignal;
void HaltForSignal();
}  // namespace detail
inline bool SignalPending() { return detail::pendingSignal != 0; }
inline void CheckSignals() {
  if (detail::pendingSignal != 0) detail::HaltForSignal();
}

// Ends the program through Halt with code 255 and `message` as one line on
// stderr once the terminal is restored. During a Halt already under way it
// only makes the exit code 255 (and adds the message if there is none).
void HaltWithMessage(const std::string& message);
// A Halt is under way.
bool Halting();

// Back to the halt machinery of a fresh process: no exit hook, no end
// handlers, no pending signal or halt message, not halting. The final action
// and the terminal end are the process's own wiring and stay as set. Boot
// calls it.
void ResetExitChain();

}  // namespace pc
