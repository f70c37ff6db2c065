/*
 * Turns the command line into an Options value or one error text, and holds the usage text.
 * ParseOptions gets the words with --name=value split in two, offers each option to the machine's
 * parser and, if that declines, to ParseProgramOption. Both share the index and move it onto a
 * value they consume. The first error ends the parse. CombinationError runs only after the last
 * word, so its rules do not depend on the order in which options were given.
 */
#include "sonaria/options.h"

#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/machine_options.h"
#include "common/program.h"
#include "common/suggest.h"
#include "platform/lines/net_url.h"
#include "sonaria/check.h"

// The machine's options come from MachineUsageText(), spliced in before --sim-state.
// ParseProgramOption also passes this text to UnknownOptionMessage, so a new option belongs here
// as well as in the parser.
std::string UsageText(const std::string& program) {
  return "usage: " + program +
         " [options]\n"
         "  --fast                 time runs without waiting (simulated machine only)\n"
         "  --com1 DEVICE|URL      COM1 is this tty, rfc2217://HOST:PORT or tcp://HOST:PORT\n"
         "                         (rfc2217s:// and tcps:// the same inside TLS) instead\n"
         "                         of the simulated module bus\n"
         "  --com2 DEVICE|URL      COM2 likewise instead of the simulated CD drive\n"
         "  --reconnect SECONDS    a line given that goes away is silent while it is\n"
         "                         reached again (a tty by its path), for up to SECONDS\n"
         "  --tls-ca FILE          trust the servers' certificates this CA signed (PEM)\n"
         "                         instead of the system's trust store\n"
         "  --tls-cert FILE        the console's own certificate, for servers that ask\n"
         "  --tls-key FILE         its private key (PEM, no passphrase)\n"
         "  --trace FILE           every byte on both lines, decoded, as JSON Lines; a file\n"
         "                         that holds something already is refused\n"
         "  --trace-overwrite      replace the --trace file however much it holds\n"
         "  --replay FILE          run a traced session again (fast, both lines from the\n"
         "                         trace); exit code 3 at the first difference in what\n"
         "                         the program sends or shows, one line on stderr if none\n"
         "  --replay-wire-only     with --replay: check the lines and the input only, not\n"
         "                         what the console shows\n"
         "  --quiet                with --replay: no line when the replay matched\n" +
         MachineUsageText() +
         "  --sim-state            at the end, the machine's state as JSON on stderr\n"
         "  --http [HOST:]PORT     the built-in machine drawn live in a web browser, on\n"
         "                         127.0.0.1 unless HOST is given (PORT 0: a free one); the\n"
         "                         page's address, with its token, on stderr at the start\n"
         "  --check PLAN           no one at the keys: run the plan through the menus, one\n"
         "                         line on stdout in the monitoring plugins' form, exit\n"
         "                         0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN. Plans: scan (the\n"
         "                         start-up scan and the CD drive's status; nothing moves),\n"
         "                         home (scan, then every axis to its start position),\n"
         "                         cds=LIST (home, then each CD of LIST, e.g. 5 or 1,3-5,\n"
         "                         into the drive and back to its slot), full (cds=1-12)\n"
         "  --check-json FILE      every phase, exchange, drive reply and screen line as JSON\n"
         "  --check-metrics FILE   the result in the Prometheus text format (written whole:\n"
         "                         a temporary file renamed, for node-exporter's textfile\n"
         "                         collector)\n"
         "  --check-machine NAME   a machine=\"NAME\" label on every metric\n"
         "  --check-margin PERCENT a phase slower than expected by more than PERCENT (and a\n"
         "                         second) is a WARNING (default 50)\n"
         "  --check-timeout SECONDS  CRITICAL when the check has not ended by then (default:\n"
         "                         three times the plan's expected time and two minutes)\n"
         "  --check-screen FILE    what the console showed during the check (else nowhere)\n"
         "  --cp437                console bytes unconverted (code page 437 terminal)\n"
         "  --no-status            no word in the terminal's title while a motor or the CD\n"
         "                         drive takes longer than a second to answer\n"
         "  --help, --version\n"
         "Options with a value take it as the next word or as --name=value.\n"
         "Exit codes:\n"
         "  0    normal end\n"
         "  1    the bus interrupt cannot be wired (wrong IRQ)\n"
         "  2    bad command line or device; --help or --version cannot be written\n"
         "  3    --replay: the program did not do what the trace says\n"
         "  4    --trace or --sim-state is incomplete (a write failed; said when it\n"
         "       did, where it can be)\n"
         "  5    out of memory: stopped, the terminal and the lines put back, the\n"
         "       trace ended\n"
         "  255  stopped: a warning answered no, a fault, end of input, a signal,\n"
         "       a line or the output gone\n"
         "With --check only 0 OK, 1 WARNING, 2 CRITICAL and 3 UNKNOWN (a bad command\n"
         "line or a line that cannot be opened is UNKNOWN).\n";
}

namespace {

// One of the program's own options; `error` set when it is bad or unknown.
void ParseProgramOption(const std::vector<std::string>& args, size_t& i, Options& o, std::string& error) {
  // On entry `i` is at the option; a branch that takes a value leaves it on that value, and the
  // caller's loop steps past. `a` stays bound to the option's word after ++i, so messages can
  // still name it.
  const std::string& a = args[i];
  // An empty word counts as no value, so --trace "" is refused like a --trace at the end of the
  // line.
  const bool hasValue = i + 1 < args.size() && !args[i + 1].empty();
  if (a == "--fast") {
    o.fast = true;
  } else if (a == "--sim-state") {
    o.simState = true;
  } else if (a == "--trace" || a == "--replay") {
    // The conditional picks the field itself, so one assignment serves both options. Given twice,
    // the later file replaces the earlier.
    if (!hasValue)
      error = a + " needs a file";
    else
      (a == "--trace" ? o.trace : o.replay) = args[++i];
  } else if (a == "--trace-overwrite") {
    o.traceOverwrite = true;
  } else if (a == "--replay-wire-only") {
    o.replayWireOnly = true;
  } else if (a == "--quiet") {
    o.quiet = true;
  } else if (a == "--http") {
    // Only a missing word is caught here; an empty one goes on to ParseListenAddress, whose reason
    // then follows "--http: ".
    if (i + 1 >= args.size()) {
      error = "--http needs [HOST:]PORT";
      return;
    }
    std::string why;
    o.http = pc::ParseListenAddress(args[++i], why);
    if (!o.http) error = "--http: " + why;
  } else if (a == "--check") {
    if (!hasValue) {
      error = "--check needs a plan: scan, home, cds=LIST or full";
      return;
    }
    // The plan is checked now but kept as its text. The index moves only when the plan is
    // accepted; a refusal relies on ParsePlan filling `error`, which stops the caller's loop.
    if (check::ParsePlan(args[i + 1], error)) o.check = args[++i];
  } else if (a == "--check-json" || a == "--check-metrics" || a == "--check-screen") {
    if (!hasValue)
      error = a + " needs a file";
    else
      (a == "--check-json" ? o.checkJson : a == "--check-metrics" ? o.checkMetrics : o.checkScreen) = args[++i];
  } else if (a == "--check-machine") {
    // A name of 200 bytes is accepted; one of 201 gets the same message as a missing one.
    if (!hasValue || args[i + 1].size() > 200)
      error = "--check-machine needs a name";
    else
      o.checkMachine = args[++i];
  } else if (a == "--check-margin") {
    // A missing value becomes the empty string, so the one test below covers both missing and
    // malformed input.
    const std::string value = hasValue ? args[++i] : "";
    char* end = nullptr;
    const double percent = std::strtod(value.c_str(), &end);
    // `*end` refuses trailing text such as "50%". The range is written as a negated "inside" test
    // because strtod accepts "nan", for which every comparison is false: this form refuses it,
    // where "below 0 or above 10000" would let it through.
    if (value.empty() || *end != '\0' || !(percent >= 0 && percent <= 10000))
      error = "--check-margin needs a percentage, 0 to 10000";
    else
      o.checkMargin = percent;
  } else if (a == "--check-timeout") {
    const std::string value = hasValue ? args[++i] : "";
    char* end = nullptr;
    const long seconds = std::strtol(value.c_str(), &end, 10);
    // strtol clamps a number too large for long, which still lands above 86400 and is refused, so
    // the cast to int loses nothing. 0 is refused because a checkTimeout of 0 stands for "not
    // given" in CombinationError.
    if (value.empty() || *end != '\0' || seconds < 1 || seconds > 86400)
      error = "--check-timeout needs a number of seconds, 1 to 86400";
    else
      o.checkTimeout = static_cast<int>(seconds);
  } else if (a == "--cp437") {
    o.cp437 = true;
  } else if (a == "--no-status") {
    o.status = false;
  } else if (a == "--help" || a == "-h") {
    // Only noted here: the words after it are still parsed, and a bad one still ends in an error.
    o.help = true;
  } else if (a == "--version") {
    o.version = true;
  } else if (a == "--reconnect") {
    const std::string value = hasValue ? args[++i] : "";
    char* end = nullptr;
    const long seconds = std::strtol(value.c_str(), &end, 10);
    // The lower limit keeps 0 free for its meaning in Options, a line that is never tried again.
    if (value.empty() || *end != '\0' || seconds < 1 || seconds > 86400)
      error = "--reconnect needs a number of seconds, 1 to 86400";
    else
      o.reconnect = static_cast<int>(seconds);
  } else if (a == "--tls-ca" || a == "--tls-cert" || a == "--tls-key") {
    // The three TLS fields are plain strings in which empty means not given; that works because
    // hasValue has already refused an empty word.
    if (!hasValue)
      error = a + " needs a file";
    else
      (a == "--tls-ca" ? o.tls.ca : a == "--tls-cert" ? o.tls.cert : o.tls.key) = args[++i];
  } else if (a == "--com1" || a == "--com2") {
    if (!hasValue) {
      error = a + " needs a device or URL";
      return;
    }
    // A word that resembles a URL but names an existing path is taken as that path. A real URL
    // must parse. Anything else is kept as a device path without being opened, so a missing tty
    // with no look-alike passes here.
    const std::string& line = args[++i];
    const std::string meant = app::LineUrlLookAlike(line);
    struct stat st {};
    std::string why;
    // A mistyped URL would otherwise be tried as a device path and fail with
    // "No such file or directory".
    if (!meant.empty() && (pc::IsLineUrl(line) || stat(line.c_str(), &st) != 0))
      error = a + ": '" + line + "' is neither a device nor a line URL; did you mean " + meant + "?";
    else if (pc::IsLineUrl(line) && !pc::ParseLineUrl(line, why))
      error = a + ": " + why;
    else
      (a == "--com1" ? o.com1 : o.com2) = line;
  } else {
    // A plain word that neither parser takes ends here too, as there are no positional arguments.
    error = app::UnknownOptionMessage(a, UsageText("sonaria"));
  }
}

// Options each good on its own that do not go together. `machineOption`:
// the first option that sets up the simulated machine.
std::string CombinationError(const Options& o, const std::string& machineOption) {
  // The first rule broken supplies the message, so the order of the tests decides what is reported
  // when several are broken.
  if (o.fast && (o.com1 || o.com2)) return "--fast cannot be used with a host line (--com1/--com2)";
  if (o.com1 && o.com2 && pc::IsLineUrl(*o.com1) && pc::IsLineUrl(*o.com2)) {
    std::string unused;
    const auto a = pc::ParseLineUrl(*o.com1, unused), b = pc::ParseLineUrl(*o.com2, unused);
    if (a->host == b->host && a->port == b->port) return "--com1 and --com2 name the same server port";
  }
  if (o.reconnect > 0 && !o.com1 && !o.com2) return "--reconnect goes with a line given (--com1/--com2)";
  if (!o.tls.ca.empty() || !o.tls.cert.empty() || !o.tls.key.empty()) {
    // One TLS line of the two is enough; a line not given or a device path is passed over.
    bool tlsLine = false;
    for (const auto* line : {&o.com1, &o.com2}) {
      std::string unused;
      if (*line && pc::IsLineUrl(**line))
        if (const auto url = pc::ParseLineUrl(**line, unused)) tlsLine = tlsLine || url->tls;
    }
    if (!tlsLine) return "--tls-ca, --tls-cert and --tls-key go with an rfc2217s:// or tcps:// line";
    // Unequal emptiness means one was given without the other. --tls-ca alone passes.
    if (o.tls.cert.empty() != o.tls.key.empty()) return "--tls-cert and --tls-key go together";
  }
  // checkMargin is an optional, so this asks whether it was given: --check-margin 0 without
  // --check is refused too.
  if (!o.check &&
      (o.checkJson || o.checkMetrics || o.checkScreen || !o.checkMachine.empty() || o.checkMargin || o.checkTimeout))
    return "--check-json, --check-metrics, --check-machine, --check-margin, --check-timeout and --check-screen go "
           "with --check PLAN";
  if (o.check && o.replay) return "--check runs the machine; --replay does not go with it";
  if (o.traceOverwrite && !o.trace) return "--trace-overwrite goes with --trace FILE";
  if (o.replayWireOnly && !o.replay) return "--replay-wire-only goes with --replay FILE";
  if (o.quiet && !o.replay) return "--quiet goes with --replay FILE";
  if (o.replay && (o.com1 || o.com2)) return "--replay answers both lines from the trace; it takes no --com1/--com2";
  if (o.http && o.replay) return "--http shows the built-in machine; --replay runs without it";
  // With only one host line the other is still simulated, so --http is refused only when both are
  // given.
  if (o.http && o.com1 && o.com2)
    return "--http shows the built-in machine; with --com1 and --com2 both given there is none";
  if (o.replay && !machineOption.empty())
    return "--replay runs without the simulated machine; " + machineOption + " does not go with it";
  return "";
}

}  // namespace

// Parsing starts at index 0, so `given` must not include the program's own name. After an error,
// `options` holds just what was read up to it.
ParseResult ParseOptions(const std::vector<std::string>& given) {
  ParseResult r;
  // Indexes in `args` of the values that were joined to their option by "=".
  std::set<size_t> attached;
  const std::vector<std::string> args = app::SplitLongOptions(given, attached);
  std::string machineOption;  // the first option that sets up (or reports on) the simulated machine
  for (size_t i = 0; i < args.size(); ++i) {
    const size_t at = i;
    const std::string& a = args[i];
    const bool forMachine = ParseMachineOption(args, i, r.options.machine, r.error);
    if (!forMachine) ParseProgramOption(args, i, r.options, r.error);
    if (!r.error.empty()) return r;
    // An unmoved index means the option took no value, yet one was attached. --fast=yes becomes
    // "--fast" at 0 and "yes" at 1; `i` stays 0 and 1 is in the set, so it is refused. --trace=x
    // moves `i` to 1 and passes.
    if (attached.count(at + 1) && i == at) {
      r.error = a + " takes no value";
      return r;
    }
    // --sim-state is parsed as a program option but counts here, so that --replay refuses it by
    // name as well.
    if ((forMachine || a == "--sim-state") && machineOption.empty()) machineOption = a;
  }
  r.error = CombinationError(r.options, machineOption);
  return r;
}
