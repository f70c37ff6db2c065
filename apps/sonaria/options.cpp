#include "sonaria/options.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/modules.h"

#include "platform/lines/net_url.h"

namespace {

bool ParseHexByte(const std::string& s, uint8_t& out) {
  if (s.empty() || s.size() > 2) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

bool ParseDec(const std::string& s, unsigned lo, unsigned hi, unsigned& out) {
  if (s.empty() || s.size() > 5) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && p == s.data() + s.size() && out >= lo && out <= hi;
}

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
  if (!ParseModule(part.substr(0, eq), addr)) return "--fault: no module in '" + part + "'";
  if (eq == std::string::npos) return "--fault: '" + part + "' needs =KIND (echo, address, extra, late or lowercase)";
  std::string kind = part.substr(eq + 1);
  sim::Fault fault{};
  const size_t colon = kind.find(':');
  if (colon != std::string::npos) {
    uint8_t code = 0;
    if (!ParseHexByte(kind.substr(colon + 1), code)) return "--fault: bad command code in '" + part + "'";
    fault.command = code;
    kind = kind.substr(0, colon);
  }
  const auto k = FaultKindByName(kind);
  if (!k) return "--fault: unknown fault '" + kind + "'";
  fault.kind = *k;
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

std::string UsageText(const std::string& program) {
  return "usage: " + program +
         " [options]\n"
         "  --fast                 time runs without waiting (simulated machine only)\n"
         "  --com1 DEVICE|URL      COM1 is this tty, rfc2217://HOST:PORT or tcp://HOST:PORT\n"
         "                         instead of the simulated module bus\n"
         "  --com2 DEVICE|URL      COM2 likewise instead of the simulated CD drive\n"
         "  --trace FILE           every byte on both lines, decoded, as JSON Lines; a file\n"
         "                         that holds something already is refused\n"
         "  --trace-overwrite      replace the --trace file however much it holds\n"
         "  --replay FILE          run a traced session again (fast, both lines from the\n"
         "                         trace); exit code 3 at the first difference\n" +
         MachineUsageText() +
         "  --sim-state            at the end, the machine's state as JSON on stderr\n"
         "  --cp437                console bytes unconverted (code page 437 terminal)\n"
         "  --no-status            no word in the terminal's title while a motor or the CD\n"
         "                         drive takes longer than a second to answer\n"
         "  --help, --version\n"
         "Options with a value take it as the next word or as --name=value.\n"
         "Exit codes:\n"
         "  0    normal end\n"
         "  1    the bus interrupt cannot be wired (wrong IRQ)\n"
         "  2    bad command line or device\n"
         "  3    --replay: the program did not do what the trace says\n"
         "  255  stopped: a warning answered no, a fault, end of input, a signal,\n"
         "       a line or the output gone\n";
}

std::vector<std::string> SplitLongOptions(const std::vector<std::string>& args, std::set<size_t>& attached) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    const size_t eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) {
      out.push_back(a);
      continue;
    }
    out.push_back(a.substr(0, eq));
    attached.insert(out.size());
    out.push_back(a.substr(eq + 1));
  }
  return out;
}

bool ParseMachineOption(const std::vector<std::string>& args, size_t& i, sim::SimConfig& machine,
                        std::string& error) {
  const std::string& a = args[i];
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
    return false;
  }
  return true;
}

namespace {

// One of the program's own options; `error` set when it is bad or unknown.
void ParseProgramOption(const std::vector<std::string>& args, size_t& i, Options& o, std::string& error) {
  const std::string& a = args[i];
  const bool hasValue = i + 1 < args.size() && !args[i + 1].empty();
  if (a == "--fast") {
    o.fast = true;
  } else if (a == "--sim-state") {
    o.simState = true;
  } else if (a == "--trace" || a == "--replay") {
    if (!hasValue)
      error = a + " needs a file";
    else
      (a == "--trace" ? o.trace : o.replay) = args[++i];
  } else if (a == "--trace-overwrite") {
    o.traceOverwrite = true;
  } else if (a == "--cp437") {
    o.cp437 = true;
  } else if (a == "--no-status") {
    o.status = false;
  } else if (a == "--help" || a == "-h") {
    o.help = true;
  } else if (a == "--version") {
    o.version = true;
  } else if (a == "--com1" || a == "--com2") {
    if (!hasValue) {
      error = a + " needs a device or URL";
      return;
    }
    const std::string& line = args[++i];
    if (std::string why; pc::IsLineUrl(line) && !pc::ParseLineUrl(line, why))
      error = a + ": " + why;
    else
      (a == "--com1" ? o.com1 : o.com2) = line;
  } else {
    error = "unknown option '" + a + "'";
  }
}

// Options each good on its own that do not go together. `machineOption`:
// the first option that sets up the simulated machine.
std::string CombinationError(const Options& o, const std::string& machineOption) {
  if (o.fast && (o.com1 || o.com2)) return "--fast cannot be used with a host line (--com1/--com2)";
  if (o.com1 && o.com2 && pc::IsLineUrl(*o.com1) && pc::IsLineUrl(*o.com2)) {
    std::string unused;
    const auto a = pc::ParseLineUrl(*o.com1, unused), b = pc::ParseLineUrl(*o.com2, unused);
    if (a->host == b->host && a->port == b->port) return "--com1 and --com2 name the same server port";
  }
  if (o.traceOverwrite && !o.trace) return "--trace-overwrite goes with --trace FILE";
  if (o.replay && (o.com1 || o.com2)) return "--replay answers both lines from the trace; it takes no --com1/--com2";
  if (o.replay && !machineOption.empty()) return "--replay runs without the simulated machine; " + machineOption + " does not go with it";
  return "";
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& given) {
  ParseResult r;
  std::set<size_t> attached;
  const std::vector<std::string> args = SplitLongOptions(given, attached);
  std::string machineOption;  // the first option that sets up (or reports on) the simulated machine
  for (size_t i = 0; i < args.size(); ++i) {
    const size_t at = i;
    const std::string a = args[i];
    const bool forMachine = ParseMachineOption(args, i, r.options.machine, r.error);
    if (!forMachine) ParseProgramOption(args, i, r.options, r.error);
    if (!r.error.empty()) return r;
    if (attached.count(at + 1) && i == at) {
      r.error = a + " takes no value";
      return r;
    }
    if ((forMachine || a == "--sim-state") && machineOption.empty()) machineOption = a;
  }
  r.error = CombinationError(r.options, machineOption);
  return r;
}
