#pragma once
// The platform as the system code sees it: byte port I/O, the interrupt vector
// table, the exit-hook chain with Halt, Delay and the console. Nothing of the
// emulated PC, its clock or its line backends is visible from here.
//
// Interrupts are delivered between platform calls (after a port access, during
// a delay, while waiting for input), never in the middle of the system's own
// statements; a handler runs to completion with further interrupts held.
#include <cstdint>
#include <string>
#include <string_view>

namespace pc {

// ---- Ports, vectors, exit hooks --------------------------------------------

uint8_t PortIn(uint16_t port);
void PortOut(uint16_t port, uint8_t value);

using Handler = void (*)();
Handler GetVector(uint8_t vector);
void SetVector(uint8_t vector, Handler handler);

using ExitHook = void (*)();
ExitHook GetExitHook();
void SetExitHook(ExitHook hook);

// Runs the exit-hook chain (take the current hook, clear it, call it, until
// none is left), then ends the program with `code`: it unwinds to the
// program's main, which puts the terminal and the lines back.
[[noreturn]] void Halt(int code);

void Delay(uint32_t ms);

// Why the program is about to stop, for a record of the session (a fatal
// stop gives its text). The first reason given counts.
enum class StopCause { Program, Signal, Line, Input };
void SetStopReason(StopCause cause, std::string_view message);

// A remark about a line for the operator, apart from the screen: one line on
// stderr ("sonaria: " before it) once the dialogue's current line has ended.
void LineNote(std::string_view text);

// The round trip of the line on COM `com` (1..4) in ms, as the line measures
// it now: 0 for a tty and the built-in machine, whose time limits stay as they are.
uint32_t LineRoundTripMs(int com);
// How long the line's transport takes now to send a lost segment again (TCP's
// retransmission time-out), in ms: 0 for a tty and the built-in machine.
uint32_t LineRetransmitMs(int com);
// A round trip worth knowing: told as LineNote tells, and to the session's record.
void LineRoundTripNote(int com, uint32_t ms, std::string_view text);

// ---- Console ---------------------------------------------------------------
// Output is CP437 inside and UTF-8 on the terminal (unless --cp437), buffered
// and flushed before every wait for input and at the end. Keys are read in raw
// mode without echo; number and text reads take a typed line, echoed while it
// is typed, with working backspace. What one read leaves of a typed line stays
// pending for the next read. With a pipe on standard input, keys and lines come
// from the one byte stream and the typed line is echoed just the same.
//
// End of input at any read ends the program through Halt(255) with a one-line
// message on stderr.

// Arrow keys, function keys and characters without a CP437 form, read as one
// key that no menu accepts.
constexpr int kKeyIgnored = 0x100;
constexpr int kKeyEsc = 27;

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
