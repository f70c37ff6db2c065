#pragma once
// Port accesses as GoogleTest prints them in a failed comparison:
// "out 3FB <- 80", "in 3FD -> 60" (hex; the time is not compared, so not shown).
#include <cstdio>
#include <ostream>

#include "platform/pc/pc.h"

namespace pc {

inline void PrintTo(const PortAccess& a, std::ostream* os) {
  char buf[24];
  std::snprintf(buf, sizeof buf, a.write ? "out %X <- %02X" : "in %X -> %02X", a.port, a.value);
  *os << buf;
}

}  // namespace pc
