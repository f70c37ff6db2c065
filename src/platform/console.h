#pragma once
// The console as a technician at a Linux terminal expects it, and as a script
// drives it through a pipe. What the system code uses is declared in api.h;
// opening and closing the terminal belong to the program's wiring and to Halt.
#include "platform/api.h"

namespace pc {

struct ConsoleConfig {
  int inFd = 0;
  int outFd = 1;
  bool passCp437 = false;  // write and read CP437 bytes unconverted
};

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

}  // namespace pc
