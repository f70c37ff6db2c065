/*
 * Serves the simulated machine's state over HTTP and takes a technician's switches back, all on
 * the machine's own loop. listen() puts the server's descriptor and a timer behind one epoll
 * descriptor; when that is readable, serve() runs the server, which calls handle() and the stream
 * callback, and then update() sends a changed state to the open event streams. event() and
 * change() mark the state dirty and set the timer instead of sending, so a burst of changes joins
 * into one message. arm() picks the next wake from the update interval, the beat and the server's
 * own timeout.
 */
#include "web/web_view.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/cp437.h"
#include "sim/cd_drive.h"
#include "sim/drive_state.h"
#include "sim/mechanism.h"
#include "sim/module_bus.h"
#include "sim/module_table.h"
#include "sim/state_json.h"
#include "trace/protocol.h"
#include "web/machine_page.h"

namespace web {

namespace {

// Keep both tables in one order, which must also be that of the FaultKind values: change() pairs
// them by position, and Modules() uses the kind's integer as an index into the names.
constexpr const char* kFaultNames[] = {"echo", "address", "extra", "late", "lowercase"};
constexpr sim::FaultKind kFaultKinds[] = {sim::FaultKind::Echo, sim::FaultKind::Address, sim::FaultKind::Extra,
                                          sim::FaultKind::Late, sim::FaultKind::Lowercase};

std::string Hex2(uint8_t b) { return sim::HexByte(b); }

// A display row as the panel shows it; the controller's own characters (CGRAM) as a dot.
std::string PanelRow(const std::string& cp437) {
  std::string out;
  // Read as unsigned: with a signed char, 0x80 would be -128, pass the test for below 0x20 and
  // turn into a dot.
  for (const unsigned char b : cp437) {
    if (b < 0x20 || b == 0x7F)
      out += "\xC2\xB7";
    else
      pc::AppendUtf8(out, b);
  }
  return out;
}

// Takes one or two hex digits and nothing else: "A2" gives 162, while "", "1A2" and "0x" give
// nothing. Two digits at most keep the value within 255, so the cast loses nothing.
std::optional<uint8_t> HexByte(std::string_view s) {
  unsigned v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (s.empty() || s.size() > 2 || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return static_cast<uint8_t>(v);
}

// A frame or a reply in the technician's terms: a frame by module and
// operation, a reply by module and status.
std::string Decoded(const sim::Event& e) {
  if (e.kind == sim::Event::Kind::Frame) {
    const auto* m = trace::ModuleAt(e.module);
    const char* op = trace::CommandName(e.module, e.command);
    // An address or command the tables don't know still gets a text, with its hex value in place
    // of the name.
    std::string out = m ? m->name : "no module at " + Hex2(e.module);
    out += op ? std::string(" ") + op : " command " + Hex2(e.command);
    return out;
  }
  // Characters 0 and 1 stand in for an unknown module's name, 4 and 5 are the status: a reply
  // beginning "A20005" has status 05. A shorter reply has no whole status and falls through to the
  // empty text.
  if (e.kind == sim::Event::Kind::Reply && e.sent.size() >= 6) {
    const auto* m = trace::ModuleAt(e.module);
    return std::string("reply from ") + (m ? m->name : e.sent.substr(0, 2)) + ", status " + e.sent.substr(4, 2);
  }
  return {};
}

// An IPv6 address needs brackets, or its last group and the port could not be told apart: "::1"
// with 8080 becomes "[::1]:8080".
std::string HostPort(const std::string& host, uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool SameToken(const std::string& given, const std::string& token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the whole length instead of stopping at the first, so the time
  // taken doesn't show how many leading characters were right.
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

HttpReply Refuse(int status, const std::string& why) {
  HttpReply r;
  r.status = status;
  r.body = why + "\n";
  return r;
}

// A missing argument and an empty one come out alike; change() answers 400 to both.
std::string Arg(const HttpRequest& r, const char* name) {
  const auto it = r.args.find(name);
  return it == r.args.end() ? std::string() : it->second;
}

// Three states, so that a missing or misspelt value is refused instead of being taken for "off".
std::optional<bool> OnOff(const std::string& v) {
  if (v == "1" || v == "on" || v == "true") return true;
  if (v == "0" || v == "off" || v == "false") return false;
  return std::nullopt;
}

}  // namespace

// Both are kept as references, so the machine and the clock must outlive the view.
WebView::WebView(sim::SimMachine& machine, const pc::Clock& clock) : machine_(machine), clock_(clock) {}

WebView::~WebView() = default;

void WebView::nameThePage(const std::string& program, const std::string& what) {
  // Starts from the original page each time, so a second call finds the texts to replace again.
  // They must match the page's HTML to the letter; one that isn't found leaves that place as it
  // was.
  page_ = kMachinePage;
  for (const auto& [as, becomes] : {std::pair<std::string, std::string>{"<title>sonaria-sim: the machine</title>",
                                                                        "<title>" + program + ": " + what + "</title>"},
                                    {">sonaria-sim</h1>", ">" + program + "</h1>"}})
    if (const size_t at = page_.find(as); at != std::string::npos) page_.replace(at, as.size(), becomes);
}

bool WebView::listen(const pc::LineUrl& where, std::string& error) {
  // The server takes numeric addresses only, so the one name allowed here is turned into its
  // number.
  host_ = where.host == "localhost" ? "127.0.0.1" : where.host;
  anyHost_ = host_ == "0.0.0.0" || host_ == "::";
  unsigned char random[16];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    error = std::string("no random bytes for the web view's token: ") + std::strerror(errno);
    return false;
  }
  // The digits are appended below, so a token from an earlier call has to go first.
  token_.clear();
  for (const unsigned char b : random) token_ += Hex2(b);
  epoll_ = pc::UniqueFd(epoll_create1(EPOLL_CLOEXEC));
  // Non-blocking because serve() reads the timer on every wake, also when only the server had
  // something to do; a blocking read would then stop the machine's loop. The monotonic clock is
  // the one arm() computes its absolute times on.
  timer_ = pc::UniqueFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!epoll_ || !timer_) {
    error = std::string("cannot make the web view's descriptors: ") + std::strerror(errno);
    return false;
  }
  HttpConfig config;
  config.host = host_;
  config.port = where.port;
  // The callbacks use server_ though it is assigned only when ListenHttp returns. That works
  // because handlers run inside run(), which serve() calls later.
  server_ = ListenHttp(
      config, [this](const HttpRequest& r) { return handle(r); },
      [this](uint64_t id, bool open) {
        if (open) {
          streams_.insert(id);
          // The newcomer hears the whole state at once; the others only changes.
          server_->send(id, "data: " + stateJson() + "\n\n");
        } else {
          streams_.erase(id);
        }
      },
      error);
  if (!server_) return false;
  // Asked of the server, since port 0 lets the system choose; url() and hostAllowed() both need
  // the real number.
  port_ = server_->port();
  // Both are level-triggered, so whatever serve() leaves unread wakes the loop again.
  for (const int fd : {server_->fd(), timer_.get()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      error = std::string("cannot watch the web server: ") + std::strerror(errno);
      return false;
    }
  }
  // Left at 0, the beat would look long overdue to the first stream. lastSent_ may stay 0, as the
  // first change need not wait.
  lastBeat_ = pc::MonotonicNs();
  arm();
  return true;
}

// A wildcard address is for listening, not for visiting, so the loopback address of the same
// family is shown in its place.
std::string WebView::url() const {
  const std::string shown = host_ == "0.0.0.0" ? "127.0.0.1" : host_ == "::" ? "::1" : host_;
  return "http://" + HostPort(shown, port_) + "/?token=" + token_;
}

void WebView::event(const sim::Event& e) {
  if (!server_) return;
  // Machine time to the millisecond, as the page shows it.
  const pc::Time ms = clock_.now() / pc::Milliseconds(1);
  const double seconds = static_cast<double>(ms) * 1e-3;
  events_.push_back(sim::Json::array({seconds, e.text, Decoded(e)}));
  while (events_.size() > kEventsKept) events_.pop_front();
  // When dirty_ is already set, the timer is set for it too. With no stream open there is nobody
  // to tell, and a newcomer gets the whole state anyway.
  if (!dirty_ && !streams_.empty()) {
    dirty_ = true;
    arm();
  }
}

// An epoll descriptor turns readable when anything it watches is ready, so this one flag covers
// requests, replies and the timer.
short WebView::pollEvents() const { return POLLIN; }

std::string WebView::serve(short) {
  uint64_t expirations = 0;
  // Reading clears the expiry, which would otherwise keep the descriptor readable and the loop
  // spinning. armedAt_ goes back to -1 because a fired timer is no longer set, and arm() must not
  // take it for one still running.
  if (read(timer_.get(), &expirations, sizeof expirations) > 0) armedAt_ = -1;
  server_->run();
  update();
  return {};
}

// Runs after the server on each wake, so changes made by the requests just handled are already in
// the state it looks at.
void WebView::update() {
  const int64_t now = pc::MonotonicNs();
  if (streams_.empty()) {
    dirty_ = lookAgain_ = false;
  }
  bool sent = false;
  if (!streams_.empty() && (dirty_ || lookAgain_) && now - lastSent_ >= kUpdateEveryNs) {
    std::string state = stateJson();
    // Motion goes on without events, so one change calls for another look an interval later. The
    // looks follow each other while the state keeps changing, and the first one that equals sent_
    // ends them.
    lookAgain_ = state != sent_;
    dirty_ = false;
    if (lookAgain_) {
      sent_ = std::move(state);
      // A blank line ends a message of an event stream, so the JSON must not contain a line break
      // of its own.
      const std::string message = "data: " + sent_ + "\n\n";
      // Goes over a copy, so a stream erased from streams_ during a send cannot invalidate the
      // loop.
      for (const uint64_t id : std::set<uint64_t>(streams_)) server_->send(id, message);
      // A state tells the page as much as a beat does, so it puts the next beat off as well.
      lastSent_ = lastBeat_ = now;
      sent = true;
    }
  }
  if (!streams_.empty() && now - lastBeat_ >= kBeatEveryNs) {
    // The page knows the machine is there though nothing changes.
    for (const uint64_t id : std::set<uint64_t>(streams_)) server_->send(id, "event: beat\ndata: 1\n\n");
    lastBeat_ = now;
    sent = true;
  }
  // What the sends queued goes out now, not at the next wake.
  if (sent) server_->run();
  // Comes last, because the run above may have opened or closed streams, set dirty_ or changed the
  // server's timeout.
  arm();
}

void WebView::arm() {
  // handle() can be called without a listening server, and change() then ends up here with nothing
  // to set.
  if (!timer_ || !server_) return;
  const int64_t now = pc::MonotonicNs();
  int64_t due = -1;
  // Keeps the earliest of the times offered; -1 means none so far.
  auto sooner = [&](int64_t at) { due = due < 0 ? at : std::min(due, at); };
  if (!streams_.empty()) {
    if (dirty_ || lookAgain_) sooner(lastSent_ + kUpdateEveryNs);
    // A playing disc moves on to its next track without an event.
    else if (machine_.drive().state().playing())
      sooner(now + 1'000'000'000);
    sooner(lastBeat_ + kBeatEveryNs);
  }
  if (const int64_t ms = server_->timeoutMs(); ms >= 0) sooner(now + ms * 1'000'000);
  // Set again only when the time changes: most wakes leave it as it was.
  if (due < 0 ? armedAt_ < 0 : std::abs(due - armedAt_) < 500'000) return;
  // Stays all zero when nothing is due, and that disarms the timer.
  itimerspec spec{};
  if (due >= 0) {
    // A time already past, such as an update held back longer than its interval, is moved to a
    // microsecond from now. The split below makes 12,345,678,901 ns into 12 s and 345,678,901 ns.
    due = std::max<int64_t>(due, now + 1'000);  // 0 would disarm
    spec.it_value.tv_sec = due / 1'000'000'000;
    spec.it_value.tv_nsec = due % 1'000'000'000;
  }
  timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
  armedAt_ = due;
}

namespace {

sim::Json Axes(const sim::ModuleBus& bus) {
  sim::Json axes = sim::Json::array();
  for (const auto& motor : sim::kMotors) {
    // While it moves, where it stands step by step: the page follows the move.
    const auto to = bus.axisMovingTo(motor.address);
    // A null target means the axis stands still. The position is read afresh each time, so during
    // a move each look differs from the last and update() keeps sending.
    axes.push_back({{"address", Hex2(motor.address)},
                    {"name", motor.name},
                    {"position", bus.axisStepNow(motor.address)},
                    {"target", to ? sim::Json(*to) : sim::Json(nullptr)}});
  }
  return axes;
}

sim::Json Lamps(const sim::ModuleBus& bus) {
  sim::Json lamps = sim::Json::array();
  for (const auto& lamp : sim::kLamps)
    lamps.push_back({{"address", Hex2(lamp.address)}, {"name", lamp.name}, {"value", bus.lampValue(lamp.address)}});
  return lamps;
}

sim::Json Display(const sim::ModuleBus& bus) {
  sim::Json rows = sim::Json::array();
  for (const std::string& row : bus.displayRows()) rows.push_back(PanelRow(row));
  // Each controller drives two rows; its cursor, when shown, sits at its address counter.
  sim::Json cursors = sim::Json::array();
  for (int c = 0; c < sim::DisplayModule::kControllers; ++c) {
    const sim::Hd44780& hd = bus.display().controller(c);
    // While the controller addresses CGRAM, its counter points into the character patterns and
    // gives no place on the display.
    if (!hd.displayOn() || !(hd.cursorOn() || hd.blinkOn()) || hd.addressingCgram()) continue;
    const int ac = hd.addressCounter();
    // Bit 0x40 of the counter picks the controller's second row, the bits below it the column. For
    // controller 1, a counter of 0x45 and a shift of 2 give row 3, column 3. A cursor shifted out
    // of the 40 visible columns is left out.
    const int col = (ac & 0x3F) - hd.displayShift();
    if (col >= 0 && col < 40) cursors.push_back({c * 2 + (ac >= 0x40 ? 1 : 0), col});
  }
  return {{"light", bus.displayLight()}, {"rows", std::move(rows)}, {"cursors", std::move(cursors)}};
}

sim::Json Modules(const sim::SimConfig& config) {
  sim::Json modules = sim::Json::array();
  for (const sim::SimModule& m : sim::kModuleTable) {
    // A set, so a kind listed twice for a module is named once, and the names come in the same
    // order whatever the order of the faults.
    std::set<int> kinds;
    if (const auto it = config.faults.find(m.address); it != config.faults.end())
      for (const sim::Fault& f : it->second) kinds.insert(static_cast<int>(f.kind));
    sim::Json faults = sim::Json::array();
    for (const int k : kinds) faults.push_back(kFaultNames[k]);
    modules.push_back({{"address", Hex2(m.address)},
                       {"name", m.name},
                       {"absent", config.absent.count(m.address) > 0},
                       {"faults", std::move(faults)}});
  }
  return modules;
}

}  // namespace

// Must give the same text as long as nothing changes, since update() compares it with sent_. A
// field such as the current time would make every look a change and keep the streams busy at the
// full rate.
std::string WebView::stateJson() const {
  const sim::ModuleBus& bus = machine_.bus();
  const sim::Mechanism& mech = machine_.mechanism();
  sim::Json state;
  sim::Json& slots = state["slots"] = sim::Json::array();
  for (int k = 1; k <= sim::Mechanism::kSlots; ++k) slots.push_back(sim::CdJson(mech.slot(k)));
  state["slotPositions"] = sim::Mechanism::kSlotPosition;
  // Slots count from 1, so 0 is free to mean that no slot is under the gripper.
  state["under"] = mech.atPlate() ? mech.slotUnderGripper() : 0;
  state["gripper"] = {{"closed", mech.gripperClosed()},
                      {"cd", sim::CdJson(mech.gripper())},
                      {"atPlate", mech.atPlate()},
                      {"atDrive", mech.atDrive()}};
  state["dropped"] = mech.dropped();
  state["axes"] = Axes(bus);
  state["drive"] = machine_.drive().state().stateJson();
  state["lamps"] = Lamps(bus);
  state["display"] = Display(bus);
  const auto& keys = bus.keyboard().buffer();
  state["keyboard"] = {{"buffer", std::vector<int>(keys.begin(), keys.end())},
                       {"light", bus.keyboard().light()},
                       {"lock", bus.keyboard().lock()}};
  state["io"] = {{"light", bus.io().light()}, {"motion", bus.io().motion()}};
  state["modules"] = Modules(bus.config());
  state["driveSilent"] = machine_.drive().silent();
  state["counters"] = {{"frames", bus.framesReceived()},
                       {"replies", bus.repliesSent()},
                       {"faulty", bus.faultyReplies()},
                       {"droppedFrames", bus.droppedFrames()},
                       {"droppedCds", mech.dropped().size()}};
  // Oldest first, as event() appends at the back and drops from the front.
  state["events"] = sim::Json::array();
  for (const sim::Json& e : events_) state["events"].push_back(e);
  return sim::Dump(state, false);
}

bool WebView::hostAllowed(const std::string& host) const {
  const std::string port = ":" + std::to_string(port_);
  for (const std::string& name : {HostPort(host_, port_), "localhost" + port})
    if (host == name) return true;
  // The length is tested before the subtraction, which would wrap round for a host shorter than
  // the port, and at least one character must be left for the address.
  if (!anyHost_ || host.size() <= port.size() || host.compare(host.size() - port.size(), port.size(), port) != 0)
    return false;
  // On every address: any of the computer's addresses, as a number. A name
  // could be one a page rebinds to this computer.
  std::string address = host.substr(0, host.size() - port.size());
  // For port 8080, "[::1]:8080" has become "[::1]" here and is tested as "::1". Without brackets
  // only a dotted IPv4 number passes.
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
    in6_addr v6{};
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1;
  }
  in_addr v4{};
  return inet_pton(AF_INET, address.c_str(), &v4) == 1;
}

// Compares with the request's own Host, so it means something only after hostAllowed() has
// accepted that host; handle() keeps this order.
bool WebView::originAllowed(const std::string& origin, const std::string& host) const {
  return origin == "http://" + host;
}

HttpReply WebView::handle(const HttpRequest& r) {
  const auto host = r.headers.find("host");
  if (host == r.headers.end() || !hostAllowed(host->second))
    return Refuse(403, "this server answers to its own address only");
  const auto origin = r.headers.find("origin");
  if (origin != r.headers.end() && !originAllowed(origin->second, host->second))
    return Refuse(403, "requests from other sites are refused");
  // Changes come by POST alone and pass through the token check in change(); the paths below only
  // read.
  if (r.method == "POST") return change(r);
  if (r.method != "GET" && r.method != "HEAD") {
    HttpReply reply = Refuse(405, "GET or POST only");
    reply.headers.push_back({"Allow", "GET, HEAD, POST"});
    return reply;
  }
  HttpReply reply;
  reply.headers.push_back({"Cache-Control", "no-store"});
  reply.headers.push_back({"X-Content-Type-Options", "nosniff"});
  if (r.path == "/") {
    reply.type = "text/html; charset=utf-8";
    // page_ is empty until nameThePage() is called, and the page then goes out under its built-in
    // name.
    reply.body = page_.empty() ? std::string(kMachinePage) : page_;
    // Everything the page needs is in it: nothing from elsewhere may run in it.
    reply.headers.push_back({"Content-Security-Policy",
                             "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                             "connect-src 'self'; img-src data:; frame-ancestors 'none'"});
    // Says the same as frame-ancestors above, for browsers that don't know that directive.
    reply.headers.push_back({"X-Frame-Options", "DENY"});
  } else if (r.path == "/state") {
    reply.type = "application/json";
    reply.body = stateJson();
  } else if (r.path == "/events") {
    reply.type = "text/event-stream";
    reply.stream = true;
    // Tells the browser to reconnect 1000 ms after losing the stream. The first state is not in
    // this body: the stream callback in listen() sends it once the stream is open.
    reply.body = "retry: 1000\n\n";
  } else {
    return Refuse(404, "no such page");
  }
  return reply;
}

// Each branch checks all its arguments before it touches the machine, so a request answered with
// 400 has changed nothing.
HttpReply WebView::change(const HttpRequest& r) {
  const auto given = r.headers.find("x-sonaria-token");
  if (given == r.headers.end() || !SameToken(given->second, token_))
    return Refuse(403, "this request needs the token the program printed with the page's address");
  sim::ModuleBus& bus = machine_.bus();
  if (r.path == "/key") {
    unsigned key = 0;
    const std::string v = Arg(r, "n");
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), key);
    // The end pointer must reach the end of the text, so "12x" is refused as well as "16".
    if (v.empty() || ec != std::errc() || p != v.data() + v.size() || key > 15) return Refuse(400, "n: a key 0..15");
    if (!bus.keyboard().press(static_cast<uint8_t>(key)))
      return Refuse(409, "the keypad took no key (locked or its buffer full)");
    event("key " + std::to_string(key) + " pressed (web view)");
  } else if (r.path == "/motion") {
    const auto on = OnOff(Arg(r, "on"));
    if (!on) return Refuse(400, "on: 1 or 0");
    bus.io().setMotion(*on);
    event(std::string("motion detector ") + (*on ? "on" : "off") + " (web view)");
  } else if (r.path == "/drive-silent") {
    const auto on = OnOff(Arg(r, "on"));
    if (!on) return Refuse(400, "on: 1 or 0");
    machine_.drive().setSilent(*on);
    event(std::string("CD drive ") + (*on ? "silent" : "answering") + " (web view)");
  } else if (r.path == "/absent" || r.path == "/fault") {
    const auto address = HexByte(Arg(r, "module"));
    // The test of address comes first, so the lambda never dereferences an empty one.
    const bool known = address && std::any_of(sim::kModuleTable.begin(), sim::kModuleTable.end(),
                                              [&](const sim::SimModule& m) { return m.address == *address; });
    if (!known) return Refuse(400, "module: the hex address of a module");
    const auto on = OnOff(Arg(r, "on"));
    if (!on) return Refuse(400, "on: 1 or 0");
    if (r.path == "/absent") {
      bus.setAbsent(*address, *on);
      event("module " + Hex2(*address) + (*on ? " absent" : " present") + " (web view)");
    } else {
      const std::string kind = Arg(r, "kind");
      const auto k = std::find(std::begin(kFaultNames), std::end(kFaultNames), kind);
      if (k == std::end(kFaultNames)) return Refuse(400, "kind: echo, address, extra, late or lowercase");
      const sim::FaultKind fk = kFaultKinds[k - std::begin(kFaultNames)];
      // setFaults() is given a whole list, so the module's present faults are copied first to keep
      // its other kinds. Removing this kind before adding it means that switching it on twice
      // still leaves one entry.
      std::vector<sim::Fault> faults;
      if (const auto it = bus.config().faults.find(*address); it != bus.config().faults.end()) faults = it->second;
      faults.erase(std::remove_if(faults.begin(), faults.end(), [&](const sim::Fault& f) { return f.kind == fk; }),
                   faults.end());
      if (*on) faults.push_back({fk, std::nullopt});
      bus.setFaults(*address, std::move(faults));
      event("fault " + kind + " on " + Hex2(*address) + (*on ? " on" : " off") + " (web view)");
    }
  } else {
    return Refuse(404, "no such switch");
  }
  dirty_ = true;
  arm();
  HttpReply ok;
  // 204 is a success without a body; the new state goes out on the event streams.
  ok.status = 204;
  return ok;
}

}  // namespace web
