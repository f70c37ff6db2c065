#pragma once
// A tty's line settings in terms of the UART's LineFormat: what the tty line
// sets on a device, and what a pty's far end reads back. termios is used
// nowhere else; the definitions live with the tty line.
#include <termios.h>

#include <optional>
#include <string>

#include "platform/lines/line.h"

namespace pc {

// "9600 8N1", "300 7E2", "1200 8M1".
std::string FormatName(const LineFormat& format);

// `base` in raw mode at `format`, at the tty speed nearest the divisor's.
termios RawTermios(const termios& base, const LineFormat& format);
// Raw mode at `format` on a tty. Returns false (errno set) when tcsetattr fails.
bool SetTtyRaw(int fd, const LineFormat& format);
// What a tty is set to, as the LineFormat a UART would need to match it;
// nothing when it is no tty or runs at a speed no divisor gives.
std::optional<LineFormat> ReadTtyFormat(int fd);

}  // namespace pc
