#pragma once
// The simulated machine in a web browser: an HTTP server on the machine's
// own loop that serves one page drawing the machine, an event stream that
// tells it every change (at most 30 times a second, nothing while nothing
// changes), and the switches a technician may throw while it runs: keys of
// the keypad, the motion detector, absent modules and reply faults.
//
// Safe by default: loopback unless a host is given; every request that
// changes the machine must carry the token printed with the page's address;
// the Host header must name the server and an Origin header, when sent, the
// page's own origin, so a page from elsewhere in the same browser can
// neither read the machine through a rebound name nor drive it.
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "platform/lines/net_url.h"
#include "platform/posix.h"
#include "platform/time/clock.h"
#include "sim/event.h"
#include "sim/pollable.h"
#include "sim/sim_machine.h"
#include "sim/state_json.h"
#include "web/http_server.h"

namespace web {

class WebView : public sim::Pollable {
 public:
  // Changes go out at most this often, and a quiet stream hears a beat this often.
  static constexpr int64_t kUpdateEveryNs = 1'000'000'000 / 30;
  static constexpr int64_t kBeatEveryNs = 10'000'000'000;
  static constexpr size_t kEventsKept = 12;

  WebView(sim::SimMachine& machine, const pc::Clock& clock);
  ~WebView() override;

  // Listens on `where` (port 0: one the system picks). False with `error`.
  bool listen(const pc::LineUrl& where, std::string& error);
  // The page's address with its token, for the ready line.
  std::string url() const;
  const std::string& token() const { return token_; }
  // Whose page it is, in its title and heading: "sonaria-sim" and "the
  // machine" unless told otherwise.
  void nameThePage(const std::string& program, const std::string& what);

  // An event of the machine: shown on the page, and a sign that something changed.
  void event(const sim::Event& e);

  // ---- Pollable: one descriptor for the server and the view's timer
  int pollFd() const override { return epoll_.get(); }
  short pollEvents() const override;
  std::string serve(short revents) override;

  // The state the page draws, as JSON (also GET /state).
  std::string stateJson() const;
  // The reply to one request (the server's handler; tests call it directly).
  HttpReply handle(const HttpRequest& request);

 private:
  bool hostAllowed(const std::string& host) const;
  bool originAllowed(const std::string& origin, const std::string& host) const;
  HttpReply change(const HttpRequest& request);
  // Sends what changed, if anything did and it is time; sets the timer for the next look.
  void update();
  void arm();

  sim::SimMachine& machine_;
  const pc::Clock& clock_;
  std::unique_ptr<HttpServer> server_;
  pc::UniqueFd epoll_;
  pc::UniqueFd timer_;
  std::string host_;  // as listened on, IPv6 without brackets
  bool anyHost_ = false;
  uint16_t port_ = 0;
  std::string token_;
  std::string page_;
  std::set<uint64_t> streams_;
  std::deque<sim::Json> events_;  // [time, text, decoded]
  std::string sent_;              // the state last sent
  bool dirty_ = false;
  bool lookAgain_ = false;  // the last look found a change: one more soon
  int64_t lastSent_ = 0;
  int64_t lastBeat_ = 0;
  int64_t armedAt_ = -1;  // when the timer fires (monotonic ns), -1: not set
};

}  // namespace web
