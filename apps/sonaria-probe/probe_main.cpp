// sonaria-probe: the unattended check of many machines for Prometheus, in
// the multi-target exporter pattern. GET /probe?machine=NAME runs that
// machine's check (sonaria --check, a child of its own, so that the lines
// stay the check's alone and the check is the same as from a shell) and
// answers its metrics; GET /metrics the probe's own counters.
#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <microhttpd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/program.h"
#include "platform/lines/net_url.h"
#include "sonaria-probe/machines.h"
#include "sonaria-probe/probe.h"

namespace {

// Handed to kProgram by address. The defaults named in this text are plain words, so a change to
// one in Options, such as port 9707 or 64 connections, has to be made here too.
std::string UsageText(const std::string& program) {
  return "usage: " + program +
         " --machines FILE [options]\n"
         "  --machines FILE        the machines (YAML): name, com1, com2, tls, plan each\n"
         "  --listen [HOST:]PORT   serve on PORT, on 127.0.0.1 unless HOST is given\n"
         "                         (default 127.0.0.1:9707; PORT 0: a free one)\n"
         "  --max-checks N         checks under way at once at most (default 32); more\n"
         "                         are answered 503 at once\n"
         "  --timeout SECONDS      a check's time limit (default 50), and less than the\n"
         "                         scrape's own (X-Prometheus-Scrape-Timeout-Seconds)\n"
         "  --max-connections N    HTTP connections at once (default 64)\n"
         "  --sonaria PATH         the console program the checks run (default: the\n"
         "                         sonaria beside this program)\n"
         "  --help, --version\n"
         "Options with a value take it as the next word or as --name=value.\n"
         "Serves GET /probe?machine=NAME[&plan=PLAN] and GET /metrics.\n"
         "Exit codes:\n"
         "  0    ended by SIGTERM or SIGINT\n"
         "  1    it could not start: the machines file, the address to listen on\n"
         "  2    bad command line\n";
}

constexpr app::Program kProgram("sonaria-probe", &UsageText);

// What Parse fills in, with the default standing wherever an option is not given. An empty
// `sonaria` means none was named, and main then asks BesideMe; an empty `machines` is refused by
// Parse unless help or version is asked for.
struct Options {
  std::string machines;
  std::string host = "127.0.0.1";
  uint16_t port = 9707;
  unsigned maxChecks = 32;
  double timeout = 50;
  unsigned maxConnections = 64;
  std::string sonaria;
  bool help = false, version = false;
};

// Takes the whole text as one decimal number or refuses it: "12x" stops strtol at the x, and a
// number too big for a long sets errno, which is why errno is cleared first. Empty text needs its
// own test, since strtol then leaves `end` on the terminating zero as if all had been read. `out`
// is written even when the answer is false.
bool Number(const std::string& text, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && errno == 0 && out >= lo && out <= hi;
}

// Returns the message for a bad command line, or an empty string when all is well. An option given
// twice keeps its last value.
std::string Parse(const std::vector<std::string>& given, Options& o) {
  std::set<size_t> attached;
  const std::vector<std::string> args = app::SplitLongOptions(given, attached);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    const std::string value = hasValue ? args[i + 1] : "";
    long n = 0;
    if (a == "--help" || a == "-h") {
      o.help = true;
      continue;
    }
    if (a == "--version") {
      o.version = true;
      continue;
    }
    // Unknown names are refused before the value is looked for, so a misspelt last word is
    // reported as unknown and not as lacking a value.
    if (a != "--machines" && a != "--listen" && a != "--max-checks" && a != "--timeout" && a != "--max-connections" &&
        a != "--sonaria")
      return "unknown option '" + a + "'";
    if (!hasValue || value.empty()) return a + " needs a value";
    // Steps over the value, so the loop does not read it as an option; `a` still refers to the
    // option's own word.
    ++i;
    if (a == "--machines") {
      o.machines = value;
    } else if (a == "--sonaria") {
      o.sonaria = value;
    } else if (a == "--listen") {
      std::string why;
      const auto at = pc::ParseListenAddress(value, why);
      if (!at) return "--listen: " + why;
      o.host = at->host;
      o.port = at->port;
    } else if (a == "--max-checks") {
      if (!Number(value, 1, 4096, n)) return "--max-checks needs a number, 1 to 4096";
      // The range just checked, 1 to 4096, makes this narrowing lossless.
      o.maxChecks = static_cast<unsigned>(n);
    } else if (a == "--max-connections") {
      if (!Number(value, 1, 4096, n)) return "--max-connections needs a number, 1 to 4096";
      o.maxConnections = static_cast<unsigned>(n);
    } else if (a == "--timeout") {
      if (!Number(value, 2, 3600, n)) return "--timeout needs a number of seconds, 2 to 3600";
      o.timeout = static_cast<double>(n);
    }
  }
  // Checked after the loop, so the options may come in any order, and --help or --version works
  // without a machines file.
  if (!o.help && !o.version && o.machines.empty()) return "--machines FILE is needed";
  return "";
}

// The console program beside this one, as the package installs them.
std::string BesideMe() {
  char self[PATH_MAX];
  // readlink writes no terminating zero, so the string below is built from the length it returns.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "sonaria";
  std::string path(self, static_cast<size_t>(n));
  // Keeps the path up to and including its last slash: /usr/bin/sonaria-probe gives /usr/bin/ and
  // so /usr/bin/sonaria.
  return path.substr(0, path.rfind('/') + 1) + "sonaria";
}

// The context libmicrohttpd hands back to OnRequest as `cls`. It only borrows the Probe; both live
// in main and must outlast the daemon.
struct Server {
  probe::Probe* probe;
};

// Queues one answer. The body is copied because `a` is often a temporary that is gone before
// libmicrohttpd sends it.
MHD_Result Reply(MHD_Connection* connection, const probe::Answer& a) {
  MHD_Response* r =
      MHD_create_response_from_buffer(a.body.size(), const_cast<char*>(a.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, "Content-Type", a.type.c_str());
  MHD_add_response_header(r, "Cache-Control", "no-store");
  if (!a.retryAfter.empty()) MHD_add_response_header(r, "Retry-After", a.retryAfter.c_str());
  const MHD_Result ok = MHD_queue_response(connection, static_cast<unsigned>(a.status), r);
  // Gives up this function's own reference; a queued response is kept alive by the connection
  // until it is sent, so this is right whether queueing worked or not.
  MHD_destroy_response(r);
  return ok;
}

// An argument that is missing and one without a value both come back as an empty string.
std::string Arg(MHD_Connection* c, const char* name) {
  const char* v = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
  return v ? v : "";
}

// libmicrohttpd calls this more than once per request: first with the header alone, then for any
// body data, then with *uploadSize at 0, when the page is answered. Each connection has its own
// thread, so a long check holds up its own client and not the others.
MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char*, size_t* uploadSize, void** state) {
  // Only its address matters, as a mark in *state that the header call has been made; nothing is
  // allocated per request, so nothing needs freeing.
  static int seen;
  auto* server = static_cast<Server*>(cls);
  // Only GET: anything else is answered at its header, before a body is read.
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)
    return Reply(connection, {405, "text/plain; charset=utf-8", "only GET\n", ""});
  // The first call has only the header; a body is not wanted by any page here.
  if (!*state) {
    *state = &seen;
    return MHD_YES;
  }
  if (*uploadSize > 0) {
    *uploadSize = 0;
    return Reply(connection, {413, "text/plain; charset=utf-8", "no request body is taken here\n", ""});
  }
  const std::string path = url;
  if (path == "/metrics") return Reply(connection, server->probe->metrics());
  if (path == "/probe") {
    const char* header =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "X-Prometheus-Scrape-Timeout-Seconds");
    // Text that atof cannot read also gives 0, which the probe takes as no timeout given.
    const double scrapeTimeout = header ? std::atof(header) : 0;
    return Reply(connection, server->probe->probe(Arg(connection, "machine"), Arg(connection, "plan"), scrapeTimeout));
  }
  if (path == "/")
    return Reply(connection, {200, "text/html; charset=utf-8",
                              "<html><head><title>sonaria-probe</title></head><body><h1>sonaria-probe</h1>"
                              "<p><a href=\"/metrics\">/metrics</a> &middot; /probe?machine=NAME[&amp;plan=PLAN]</p>"
                              "</body></html>\n",
                              ""});
  return Reply(connection, {404, "text/plain; charset=utf-8", "not here: /probe?machine=NAME or /metrics\n", ""});
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const std::string error = Parse(std::vector<std::string>(argv + 1, argv + argc), o); !error.empty())
    return kProgram.usageError(error);
  if (o.help) return kProgram.help();
  if (o.version) return kProgram.version();
  std::string error;
  auto machines = probe::LoadMachines(o.machines, error);
  if (!machines) return kProgram.fail(error);
  // Said before the machines are moved into the Probe below, after which this object is no longer
  // to be read.
  for (const std::string& w : machines->warnings) kProgram.say("warning: " + w);
  struct stat st {};
  // Only a warning: a failed stat or a file others can write does not stop the start.
  if (stat(o.machines.c_str(), &st) == 0 && (st.st_mode & S_IWOTH))
    kProgram.say("warning: the machines file " + o.machines + " can be changed by other users; chmod o-w it");

  probe::ProbeConfig config;
  config.sonaria = o.sonaria.empty() ? BesideMe() : o.sonaria;
  // Tried once here, so a wrong path ends the start instead of failing every check later.
  if (access(config.sonaria.c_str(), X_OK) != 0)
    return kProgram.fail("cannot run " + config.sonaria + ": " + std::strerror(errno));
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/sonaria-probe-XXXXXX";
  // mkdtemp replaces the six X's in place and makes the folder for this user alone, so `dir` holds
  // the real name from here on. Each way out after this has to remove it.
  if (!mkdtemp(dir.data()))
    return kProgram.fail("cannot make a folder for the checks' files: " + std::string(std::strerror(errno)));
  config.tmpDir = dir;
  config.maxChecks = o.maxChecks;
  config.timeoutSeconds = o.timeout;
  probe::Probe probe(std::move(*machines), config);

  // The signals that end the probe are taken by the main thread alone.
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&ending, sig);
  // Must come before the daemon starts: new threads inherit the mask, and sigwait below needs
  // these signals blocked, or their default action would end the process without the clean-up.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  // A client that hangs up early then makes a write fail instead of killing the probe.
  signal(SIGPIPE, SIG_IGN);

  // One zeroed buffer large enough for either family; v4 and v6 are two views of it, and only the
  // one whose address parses is filled in.
  sockaddr_storage addr{};
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, o.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(o.port);
  } else if (inet_pton(AF_INET6, o.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(o.port);
    // The daemon needs this flag to open an IPv6 socket to match the address.
    flags |= MHD_USE_IPv6;
  } else {
    rmdir(dir.c_str());
    return kProgram.fail("--listen: '" + o.host + "' is no numeric address");
  }
  Server server{&probe};
  // Bounded: connections at once, memory per connection (the request line
  // and headers), and a connection idle for 30 s is closed.
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, o.port, nullptr, nullptr, &OnRequest, &server, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
      MHD_OPTION_CONNECTION_LIMIT, o.maxConnections, MHD_OPTION_CONNECTION_TIMEOUT, 30u,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(16 * 1024), MHD_OPTION_END);
  if (!daemon) {
    rmdir(dir.c_str());
    return kProgram.fail("cannot listen on " + o.host + ":" + std::to_string(o.port) + ": " +
                         std::strerror(errno ? errno : EADDRINUSE));
  }
  // With port 0 the system picks the port, so the one really bound is asked for; the ready line
  // falls back on the requested port if there is no answer.
  const MHD_DaemonInfo* bound = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  // An IPv6 address goes in brackets in a URL: ::1 is shown as [::1].
  const std::string shown = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  std::printf("ready: http://%s:%u/probe?machine=NAME\n", shown.c_str(), bound ? bound->port : o.port);
  // Into a pipe or file stdout is buffered, and whoever waits for the ready line would not see it
  // yet.
  std::fflush(stdout);
  int sig = 0;
  // SIGHUP goes round again; SIGTERM, SIGINT, SIGQUIT or a failed sigwait leaves the loop.
  while (sigwait(&ending, &sig) == 0 && sig == SIGHUP) {
    // The machines file is read at the start; a new one needs a restart.
    kProgram.say("SIGHUP: the machines file is read at the start only; restart to read it again");
  }
  // Checks under way end as UNKNOWN (a signal) and are answered so.
  probe.stopAll();
  // Waits for the connection threads, which is why the checks are told to end first: otherwise
  // this could last as long as the longest check. `server` and `probe` must stay alive until it
  // returns.
  MHD_stop_daemon(daemon);
  // rmdir removes only an empty folder, so it comes last, when no request can still be using it.
  rmdir(dir.c_str());
  return 0;
}
