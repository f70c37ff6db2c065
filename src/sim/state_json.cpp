/*
 * Renders state values as text: 10 becomes "0A", and indent -1 keeps JSON on one line.
 */
#include "sim/state_json.h"

#include <cstdio>

namespace sim {

std::string HexByte(uint8_t b) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", b);
  return buf;
}

std::string Dump(const Json& j, bool ascii) { return j.dump(-1, ' ', ascii, Json::error_handler_t::replace); }

}  // namespace sim
