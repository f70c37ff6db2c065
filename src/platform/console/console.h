#pragma once
// The console as a technician at a Linux terminal expects it, and as a script
// drives it through a pipe. What the system code uses is declared in api.h;
// opening and closing the terminal belong to the program's wiring and its end.
#include <string>
#include <string_view>
#include <vector>

#include "platform/api.h"
#include "platform/exit/exit_chain.h"

namespace pc {

// Waits until `fd` is readable (or has hung up), at most `timeoutMs` (-1: no
// limit); false on time-out or interruption. The PC hands the console one
// that keeps the machine running meanwhile (WaitOnPc in pc.h).
using ConsoleWait = bool (*)(int fd, int timeoutMs);

struct ConsoleConfig {
  int inFd = 0;
  int outFd = 1;
  bool passCp437 = false;      // write and read CP437 bytes unconverted
  ConsoleWait wait = nullptr;  // null: a plain poll()
};

// In a typed line's keys: a character without a CP437 form (the editor rings).
constexpr int kKeyUncodable = 0x101;

// Sees the operator's input as the program takes it: each key ConReadKey
// returns, and each typed line with the keys that made it.
class ConsoleTap {
 public:
  virtual ~ConsoleTap() = default;
  virtual void keyRead(int key) = 0;
  // `text` as the line holds it (CP437); `keys` as typed, editing and line end included.
  virtual void lineRead(std::string_view text, const std::vector<int>& keys) = 0;
  // The console is about to wait for the operator.
  virtual void beforeWait() {}
  // What the program writes (CP437, control bytes and the clear screen's
  // escape sequence included), in whole lines (up to CR LF or LF CR) as
  // they end, and what there is of a line before each wait for input and
  // at ConTapFlush. Not what the console adds of its own: a line broken for
  // a message, the screen shown again after a stop, the terminal's title.
  virtual void wrote(std::string_view cp437) { (void)cp437; }
  // The first byte of what wrote() will give next is being written now.
  virtual void writing() {}
};

// Gives the operator's input in place of the input stream (a session played again).
class ConsoleInput {
 public:
  virtual ~ConsoleInput() = default;
  virtual int readKey() = 0;
  // The keys of one typed line, ending with CR or LF.
  virtual std::vector<int> readLineKeys() = 0;
};

// Null for none; neither is owned.
void ConSetTap(ConsoleTap* tap);
// The tap set now, for one that hands on to it.
ConsoleTap* ConTap();
// Hands the tap what it has not yet been given of the output: before a
// record of something the program does next (a frame), so that it comes
// after what the program showed first.
void ConTapFlush();
void ConSetInput(ConsoleInput* input);

// Makes the console ready: raw mode without echo when input is a terminal
// (ISIG stays on, so Ctrl-C is a signal). Saves the terminal state first.
void ConOpen(const ConsoleConfig& config = {});
// Puts the terminal back exactly as it was found and flushes output.
// Idempotent.
void ConClose();
// Output goes out now. A write that fails ends the program through Halt(255);
// while closing or closed, it makes the end a failure (RunConsole).
void ConFlush();
// Whether a write of the console's output failed since it was opened (the
// failure is said by then).
bool ConOutputFailed();
// Runs `program` (the system) on the open console until it halts (a return
// is Halt(0)), then closes the console, so that the terminal is as it was
// found, and writes the halt's message on stderr, on a line of its own.
// Returns the Halt, with code 255 when the console's last output was lost.
HaltException RunConsole(const ConsoleConfig& config, void (*program)());
// Only the terminal back as found, nothing else: safe in a signal handler.
void ConRestoreTerminalNow();
// On a terminal whose last output did not end a line, ends it, so that a
// message on stderr starts on a line of its own.
void ConBreakLine();
// The terminal's title (OSC 2), when output is a terminal; on a pipe or a
// file nothing is written. Empty clears it (and gives a terminal that keeps
// a stack of titles its own back); ConClose clears one still shown. The
// console's own bytes are flushed first, so the title never lands inside them.
void ConTitle(std::string_view utf8);
// A remark on stderr ("sonaria: ..."), one line without its newline. While the
// console is open it waits for the dialogue's next line end (or a wait for
// input right after one), so that it neither lands inside a line nor before
// a clear screen.
// A remark that finds no line end within 2 s goes out all the same.
void ConNote(const std::string& line);
// Sends remarks held past that bound (called while the program waits).
void ConNotesDue();

}  // namespace pc
