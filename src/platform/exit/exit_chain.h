#pragma once
// How the program ends: the exit-hook chain, Halt, and the signals that end
// the program.
//
// Halt (declared in api.h) runs the exit hooks in order and then throws
// HaltException. The program's main owns everything that must be put back
// (the PC, the lines, the simulated machine, the recorder, the open console)
// as locals: it catches the exception, their destructors restore the
// terminal and release the lines, and main returns the code. Knows nothing
// of the PC or the console: the PC's parts only call Halt.
#include <signal.h>

#include <csignal>
#include <span>
#include <string>

#include "platform/api.h"

namespace pc {

// What SetStopReason was told (empty message, Program: nothing, or the
// program ended by itself).
struct StopReason {
  StopCause cause = StopCause::Program;
  std::string message;  // CP437
};

// Thrown by Halt once the exit hooks have run.
struct HaltException {
  int code = 0;
  // One line for stderr once the terminal is back ("sonaria: stopped by
  // SIGINT"), or empty.
  std::string message;
  StopReason reason;
};

// Ends the program through Halt with code 255 and `message` as its line on
// stderr. While the exit hooks run it only makes the exit code 255 (and
// gives the message if there is none).
void HaltWithMessage(const std::string& message);
// A Halt is under way: its exit hooks are running.
bool Halting();
// A Halt is under way, and the first reason given for it is `cause`.
bool HaltingFor(StopCause cause);

// What a crash must not leave behind (the terminal's state, links to ptys),
// put right from a signal handler: async-signal-safe. Null for nothing.
using CrashRescue = void (*)();
void SetCrashRescue(CrashRescue rescue);

// Signals: each one whose default would end the process sets a flag; the
// next platform call sees it and halts with code 255 (a program without the
// PC looks at PendingSignal itself). SIGPIPE is ignored (a failed write ends
// the program instead). A fault (SIGSEGV, abort, ...) runs the crash rescue
// and ends the process by its default action. One sent by another process
// (kill -SEGV) is, as `sent` says, as good as any other signal that ends the
// program, or the crash it names.
enum class SentFaults { End, Crash };
void InstallSignalHandlers(SentFaults sent = SentFaults::End);
// Back to the default actions (tests).
void ResetSignalHandlers();
// The signals InstallSignalHandlers catches, to block around a wait.
const sigset_t& CaughtSignals();
// The signals that stand for a fault of the program itself.
std::span<const int> FaultSignals();
// "SIGINT", "SIGRTMIN+2".
std::string SignalName(int sig);

namespace detail {
// Set by the signal handlers; the checks below are inline, as every port
// access makes one.
extern volatile std::sig_atomic_t pendingSignal;
void HaltForSignal();
}  // namespace detail
// The signal that asked the program to end, 0 for none yet.
inline const volatile std::sig_atomic_t& PendingSignal() { return detail::pendingSignal; }
inline bool SignalPending() { return detail::pendingSignal != 0; }
inline void CheckSignals() {
  if (detail::pendingSignal != 0) detail::HaltForSignal();
}

// For a handler that must not wait for the next input (the continue after
// Ctrl-Z): the wait under way, or the next one, ends at once as interrupted.
// Async-signal-safe. The waits block the stop and continue signals up to
// their sleep, so one that comes just before it still ends it.
void EndTheWait();
// Whether EndTheWait was called since the last look; clears it.
bool TakeWaitEnded();
// CaughtSignals with the stop and continue signals, which a wait blocks too.
const sigset_t& WaitBlockedSignals();

// Back to the halt machinery of a fresh process: no exit hook, no pending
// signal or stop reason. Making a PC current calls it.
void ResetExitChain();

}  // namespace pc
