#pragma once
// The console as a technician at a Linux terminal expects it, and as a script
// drives it through a pipe.
//
// Output is CP437 inside and UTF-8 on the terminal (unless --cp437), buffered
// and flushed before every wait for input and at the end. Keys are read in raw
// mode without echo; number and text reads take a typed line, echoed while it
// is typed, with working backspace. What one read leaves of a typed line stays
// pending for the next read. With a pipe on standard input, keys and lines come
// from the one byte stream and the typed line is echoed just the same.
//
// End of input at any read ends the program through Halt(255) with a one-line
// message on stderr.
#include <cstdint>
#include <string>
#include <string_view>

namespace pc {

struct ConsoleConfig {
  int inFd = 0;
  int outFd = 1;
  bool passCp437 = false;  // write and read CP437 bytes unconverted
};

// Arrow keys, function keys and characters without a CP437 form, read as one
// key that no menu accepts.
constexpr int kKeyIgnored = 0x100;
constexpr int kKeyEsc = 27;

// Makes the console ready: raw mode without echo when input is a terminal
// (ISIG stays on, so Ctrl-C is a signal). Saves the terminal state first.
void ConOpen(const ConsoleConfig& config = {});
// Puts the terminal back exactly as it was found and flushes output.
// Idempotent; Halt calls it.
void ConClose();
void ConFlush();
// On a terminal whose last output did not end a line, ends it, so that a
// message on stderr starts on a line of its own.
void ConBreakLine();

void ConClearScreen();
void ConWrite(std::string_view cp437);
void ConWriteChar(uint8_t cp437);
void ConWriteNumber(int64_t n);  // decimal, no leading zeros or spaces
void ConWriteBool(bool b);       // TRUE / FALSE
void ConLineEnd();               // CR LF

// One key without echo: a CP437 byte (0..255), kKeyEsc for a lone ESC, or
// kKeyIgnored for an escape sequence or an uncodable character. Keys come from
// the input stream directly; a pending rest of a typed line stays pending.
int ConReadKey();

// Skips spaces, tabs and line ends (waiting for a typed line when nothing is
// pending), then takes the characters up to the next space or control
// character. Returns them (the token), without converting. The rest stays pending.
std::string ConReadToken();

// The rest of the typed line, at most 255 characters (a longer line is cut),
// with its line end consumed. Waits for a new line only when nothing is pending.
std::string ConReadRest();

// Throws away what is pending of the typed line, with its line end. Does not
// wait when nothing is pending.
void ConDiscardRest();

// True when a rest of a typed line (at least its line end) is pending.
bool ConLinePending();

}  // namespace pc
