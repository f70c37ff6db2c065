// The command-line parser fed arbitrary arguments (the input split at NUL
// bytes). What it accepts must be within the machine's limits and must come
// out the same when written back as a command line and parsed again.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/lines/net_url.h"
#include "sonaria/options.h"

namespace {

// Linear search of the simulator's address table. FuzzOptions holds both the absent modules and
// the keys of the fault map to it.
bool IsModule(uint8_t a) {
  return std::find(std::begin(sim::kModuleAddresses), std::end(sim::kModuleAddresses), a) !=
         std::end(sim::kModuleAddresses);
}

// Two upper-case digits with a leading zero, so 10 gives "0A"; with the closing NUL that takes
// three of the four bytes in buf.
std::string Hex(uint8_t v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", v);
  return buf;
}

// These words go back through ParseOptions by way of WriteBack, so each must be spelled as the
// parser accepts it, or the second parse fails.
const char* KindName(sim::FaultKind k) {
  switch (k) {
    case sim::FaultKind::Echo: return "echo";
    case sim::FaultKind::Address: return "address";
    case sim::FaultKind::Extra: return "extra";
    case sim::FaultKind::Late: return "late";
    case sim::FaultKind::Lowercase: return "lowercase";
  }
  return "?";
}

// The comma is left out only while s is still empty: "1" and "2" give "1,2". An empty first part
// would lose its separator; WriteBack passes none.
std::string Join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : ",") + p;
  return s;
}

// Whatever Same compares has to be written here, otherwise an accepted value is lost on the way
// and the round trip fails. Options left unset are not written at all.
std::vector<std::string> WriteBack(const Options& o) {
  std::vector<std::string> a;
  if (o.fast) a.push_back("--fast");
  if (o.simState) a.push_back("--sim-state");
  if (o.cp437) a.push_back("--cp437");
  if (o.help) a.push_back("--help");
  if (o.version) a.push_back("--version");
  if (o.machine.motion) a.push_back("--motion");
  if (o.machine.driveSilent) a.push_back("--drive-silent");
  // Attached: a value word that looks like "--name=value" itself would be
  // split as an option of its own; after "--com1=" the rest is the value whole.
  if (o.com1) a.push_back("--com1=" + *o.com1);
  if (o.com2) a.push_back("--com2=" + *o.com2);
  if (!o.machine.absent.empty()) {
    std::vector<std::string> parts;
    for (uint8_t m : o.machine.absent) parts.push_back(Hex(m));
    a.insert(a.end(), {"--absent", Join(parts)});
  }
  if (!o.machine.faults.empty()) {
    std::vector<std::string> parts;
    // One part per fault, with the address repeated: a Late fault of module 0x0A on command 0x05
    // becomes "0A=late:05", and without a command "0A=late". An address with an empty list would
    // leave no trace.
    for (const auto& [address, faults] : o.machine.faults)
      for (const auto& f : faults)
        parts.push_back(Hex(address) + "=" + KindName(f.kind) + (f.command ? ":" + Hex(*f.command) : ""));
    a.insert(a.end(), {"--fault", Join(parts)});
  }
  if (!o.machine.keys.empty()) {
    std::vector<std::string> parts;
    // Keys are written in decimal, unlike the module addresses and fault commands, which are in
    // hex.
    for (uint8_t k : o.machine.keys) parts.push_back(std::to_string(k));
    a.insert(a.end(), {"--keys", Join(parts)});
  }
  if (o.machine.loaded) a.insert(a.end(), {"--loaded", std::to_string(*o.machine.loaded)});
  return a;
}

// Order counts, and lists of different length are unequal because both ends are given to
// std::equal.
bool SameFaults(const std::vector<sim::Fault>& x, const std::vector<sim::Fault>& y) {
  return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const sim::Fault& a, const sim::Fault& b) {
    return a.kind == b.kind && a.command == b.command;
  });
}

bool Same(const Options& x, const Options& y) {
  const sim::SimConfig& a = x.machine;
  const sim::SimConfig& b = y.machine;
  // The loop below only looks up a's addresses in b; the equal count is what rules out an extra
  // address in b.
  if (a.faults.size() != b.faults.size()) return false;
  for (const auto& [address, faults] : a.faults) {
    const auto it = b.faults.find(address);
    if (it == b.faults.end() || !SameFaults(faults, it->second)) return false;
  }
  return x.fast == y.fast && x.simState == y.simState && x.cp437 == y.cp437 && x.help == y.help &&
         x.version == y.version && x.com1 == y.com1 && x.com2 == y.com2 && a.absent == b.absent && a.keys == b.keys &&
         a.motion == b.motion && a.driveSilent == b.driveSilent && a.loaded == b.loaded;
}

}  // namespace

SONARIA_FUZZ_TARGET(FuzzOptions) {
  std::vector<std::string> args;
  if (size > 0) {
    args.emplace_back();
    for (size_t i = 0; i < size; ++i) {
      // Each NUL starts a new argument, so "a", NUL, NUL, "b" gives "a", "" and "b", and a
      // trailing NUL gives an empty last one. Empty input gives no arguments.
      if (data[i] == 0)
        args.emplace_back();
      else
        args.back().push_back(static_cast<char>(data[i]));
    }
  }
  const ParseResult r = ParseOptions(args);
  // A refused command line is an ordinary outcome; the checks below apply only to accepted
  // options.
  if (!r.error.empty()) return 0;

  const Options& o = r.options;
  for (uint8_t m : o.machine.absent) FUZZ_CHECK(IsModule(m));
  for (const auto& [address, faults] : o.machine.faults) {
    FUZZ_CHECK(IsModule(address));
    FUZZ_CHECK(!faults.empty());
  }
  for (uint8_t k : o.machine.keys) FUZZ_CHECK(k <= 15);
  FUZZ_CHECK(!o.machine.loaded || (*o.machine.loaded >= 1 && *o.machine.loaded <= 12));
  FUZZ_CHECK(!(o.fast && (o.com1 || o.com2)));
  FUZZ_CHECK(!o.com1 || !o.com1->empty());
  FUZZ_CHECK(!o.com2 || !o.com2->empty());
  // A network line's host reaches the library's description string: nothing
  // in it may add fields or options there.
  for (const auto* line : {&o.com1, &o.com2}) {
    // The first star reaches the optional and the second its text, so the unset case must be
    // tested first. Lines that are not URLs are left out of the host check.
    if (!*line || !pc::IsLineUrl(**line)) continue;
    std::string error;
    const auto url = pc::ParseLineUrl(**line, error);
    FUZZ_CHECK(url.has_value());
    FUZZ_CHECK(url->port != 0);
    FUZZ_CHECK(url->host.find_first_of(",()= \\") == std::string::npos);
  }

  // The options are compared, not the text: WriteBack uses its own fixed order and spelling, which
  // may differ from the input's.
  const ParseResult again = ParseOptions(WriteBack(o));
  FUZZ_CHECK(again.error.empty());
  FUZZ_CHECK(Same(o, again.options));
  return 0;
}
