#pragma once
// The machine's state as JSON, written by one library (nlohmann-json, whose
// objects keep their fields in the order given) for the sim's --sim-state
// and the web view alike.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

using Json = nlohmann::ordered_json;

// A CD's number, or null for none.
inline Json CdJson(const std::optional<int>& cd) { return cd ? Json(*cd) : Json(nullptr); }
// Two upper-case hex digits: a module's address as the bus writes it.
std::string HexByte(uint8_t b);
// `j` as one line; `ascii`: anything beyond ASCII as \u escapes. Bytes that
// are no UTF-8 come out as U+FFFD rather than stopping the writer.
std::string Dump(const Json& j, bool ascii);

}  // namespace sim
