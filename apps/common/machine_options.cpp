/*
 * Reads the command line options that shape the simulated machine and stores them in a SimConfig.
 * ParseMachineOption matches one word, fetches its value through a lambda and hands lists to a
 * parser for that option, which splits at the commas, checks each part and returns an error text
 * or an empty string. Parts ahead of a bad one are stored already, so the config can be half
 * changed when error is set.
 */
#include "common/machine_options.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/modules.h"

namespace {

// Two digits at most keep v within a byte before the cast. The whole text has to be consumed: "A2"
// gives 162, while "0x" or "G1" fails and leaves out unchanged.
bool ParseHexByte(const std::string& s, uint8_t& out) {
  if (s.empty() || s.size() > 2) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

// out is written before the range is tested: "16" with the range 0..15 returns false but leaves 16
// behind, so its value counts only after true.
bool ParseDec(const std::string& s, unsigned lo, unsigned hi, unsigned& out) {
  if (s.empty() || s.size() > 5) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && p == s.data() + s.size() && out >= lo && out <= hi;
}

// Empty parts are kept, so that the parsers refuse stray commas: "3,,7" gives "3", "" and "7", and
// an empty text gives one empty part.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    parts.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

bool IsModule(uint8_t a) {
  return std::find(std::begin(sim::kModuleAddresses), std::end(sim::kModuleAddresses), a) !=
         std::end(sim::kModuleAddresses);
}

// addr also receives a well-formed byte that belongs to no module; only the result tells the two
// apart.
bool ParseModule(const std::string& s, uint8_t& addr) { return ParseHexByte(s, addr) && IsModule(addr); }

std::optional<sim::FaultKind> FaultKindByName(const std::string& name) {
  if (name == "echo") return sim::FaultKind::Echo;
  if (name == "address") return sim::FaultKind::Address;
  if (name == "extra") return sim::FaultKind::Extra;
  if (name == "late") return sim::FaultKind::Late;
  if (name == "lowercase") return sim::FaultKind::Lowercase;
  return std::nullopt;
}

// Each of the error texts below is empty when the value is good.

std::string ParseAbsent(const std::string& list, std::set<uint8_t>& absent) {
  for (const auto& part : SplitList(list)) {
    uint8_t addr = 0;
    if (!ParseModule(part, addr)) return "--absent: no module at address '" + part + "'";
    absent.insert(addr);
  }
  return "";
}

// "A2=echo" makes the module answer wrongly; "A2=echo:01" only to command 01.
std::string ParseFault(const std::string& part, std::map<uint8_t, std::vector<sim::Fault>>& faults) {
  const size_t eq = part.find('=');
  uint8_t addr = 0;
  // Without '=' eq is npos and substr takes the whole part, so a wrong address is reported ahead
  // of a missing kind.
  if (!ParseModule(part.substr(0, eq), addr)) return "--fault: no module in '" + part + "'";
  if (eq == std::string::npos) return "--fault: '" + part + "' needs =KIND (echo, address, extra, late or lowercase)";
  std::string kind = part.substr(eq + 1);
  sim::Fault fault{};
  const size_t colon = kind.find(':');
  if (colon != std::string::npos) {
    uint8_t code = 0;
    // For "A2=echo:01" kind is "echo:01" here and the colon is at 4: the command becomes 1, then
    // kind is cut to "echo".
    if (!ParseHexByte(kind.substr(colon + 1), code)) return "--fault: bad command code in '" + part + "'";
    fault.command = code;
    kind = kind.substr(0, colon);
  }
  const auto k = FaultKindByName(kind);
  if (!k) return "--fault: unknown fault '" + kind + "'";
  fault.kind = *k;
  // Faults of one module add up in the order given: "A2=echo,A2=late" stores two under A2.
  faults[addr].push_back(fault);
  return "";
}

std::string ParseFaults(const std::string& list, std::map<uint8_t, std::vector<sim::Fault>>& faults) {
  for (const auto& part : SplitList(list))
    if (std::string error = ParseFault(part, faults); !error.empty()) return error;
  return "";
}

// Added to those of an earlier --keys: the buffer holds them all.
std::string ParseKeys(const std::string& list, std::vector<uint8_t>& keys) {
  for (const auto& part : SplitList(list)) {
    unsigned key = 0;
    if (!ParseDec(part, 0, 15, key)) return "--keys: '" + part + "' is not a key 0..15";
    keys.push_back(static_cast<uint8_t>(key));
  }
  if (keys.size() > sim::KeyboardModule::kBufferSize)
    return "--keys: at most " + std::to_string(sim::KeyboardModule::kBufferSize) +
           " keys, as many as the keyboard module's buffer holds";
  return "";
}

}  // namespace

std::string MachineUsageText() {
  return "  --absent A2,C4         these simulated modules do not answer (hex addresses)\n"
         "  --fault A2=echo,...    a simulated module answers wrongly: echo, address, extra,\n"
         "                         late, lowercase; ADDR=KIND:CODE limits it to one command\n"
         "                         code, e.g. D0=echo:01\n"
         "  --drive-silent         the simulated CD drive controller never answers\n"
         "  --loaded N             CD N (1..12) lies in the drive at start, its slot is empty\n"
         "  --keys 3,7             keys (0..15) waiting in the keyboard module's buffer\n"
         "  --motion               the motion detector reports movement\n";
}

bool ParseMachineOption(const std::vector<std::string>& args, size_t& i, sim::SimConfig& machine, std::string& error) {
  const std::string& a = args[i];
  // Moves i onto the value, so the caller's loop steps over it; with no word left, i stays on the
  // option. The next word is taken whatever it looks like, even another option.
  auto value = [&](std::string& out) {
    if (i + 1 >= args.size()) return false;
    out = args[++i];
    return true;
  };
  std::string v;
  if (a == "--motion") {
    machine.motion = true;
  } else if (a == "--drive-silent") {
    machine.driveSilent = true;
  } else if (a == "--absent") {
    // The list options assign error on success too, which empties it; the options without a value
    // leave it alone.
    error = value(v) ? ParseAbsent(v, machine.absent) : "--absent needs a list of module addresses";
  } else if (a == "--fault") {
    error = value(v) ? ParseFaults(v, machine.faults) : "--fault needs ADDR=KIND[:CODE],...";
  } else if (a == "--keys") {
    error = value(v) ? ParseKeys(v, machine.keys) : "--keys needs a list of keys";
  } else if (a == "--loaded") {
    unsigned n = 0;
    if (value(v) && ParseDec(v, 1, 12, n))
      machine.loaded = static_cast<uint8_t>(n);
    else
      error = "--loaded needs a CD number 1..12";
  } else {
    // i has not moved here, so the caller can still try the same word as one of its own options.
    return false;
  }
  return true;
}
