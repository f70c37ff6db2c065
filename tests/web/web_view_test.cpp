// The web view's requests: what changes the machine needs the token, the
// server's own name and no foreign origin, and anything refused changes
// nothing; the event stream tells a change once, however many came at once.
#include "web/web_view.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/time/clock.h"
#include "sim/cd_drive.h"
#include "sim/module_bus.h"
#include "sim/sim_machine.h"
#include "support/program.h"

namespace {

class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.runOn(clock_);
    std::string error;
    pc::LineUrl where;
    where.host = "127.0.0.1";
    ASSERT_TRUE(view_.listen(where, error)) << error;
    const std::string url = view_.url();
    host_ = url.substr(7, url.find('/', 7) - 7);
    port_ = static_cast<uint16_t>(std::stoi(host_.substr(host_.find(':') + 1)));
  }

  // Builds a request that passes every header check, so a test can spoil one header and know what
  // caused the refusal.
  web::HttpRequest post(const std::string& path, std::map<std::string, std::string> args) {
    web::HttpRequest r;
    r.method = "POST";
    r.path = path;
    r.args = std::move(args);
    r.headers = {{"host", host_}, {"x-sonaria-token", view_.token()}, {"origin", "http://" + host_}};
    return r;
  }

  // The machine as the page sees it, without the event list (refusals add nothing there either).
  std::string machineState() {
    const std::string s = view_.stateJson();
    // The cut relies on the events coming after the machine's fields in the JSON; whatever follows
    // them is not compared.
    return s.substr(0, s.find(",\"events\":"));
  }

  // Serves the view until `fd` has bytes, or a few rounds passed; what came.
  std::string serveUntilReadable(int fd) {
    std::string got;
    // At most 200 rounds of 20 ms, about four seconds, so a view that never answers fails the test
    // instead of hanging it.
    for (int round = 0; round < 200 && got.empty(); ++round) {
      pollfd fds[2] = {{view_.pollFd(), POLLIN, 0}, {fd, POLLIN, 0}};
      poll(fds, 2, 20);
      if (fds[0].revents) view_.serve(fds[0].revents);
      pollfd mine{fd, POLLIN, 0};
      // Takes everything that has arrived without waiting. The break matters once the peer has
      // closed: poll would go on reporting the socket readable while read returns 0.
      while (poll(&mine, 1, 0) == 1) {
        char buf[65536];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
    return got;
  }

  // A connection to the view with `bytes` sent; -1 when it cannot connect.
  int connectAndSend(const std::string& bytes) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // One raw request's whole answer (the view closes after it); empty when none came.
  std::string exchange(const std::string& request) {
    const int fd = connectAndSend(request);
    if (fd < 0) return {};
    std::string got = serveUntilReadable(fd);
    close(fd);
    return got;
  }

  pc::Clock clock_;
  sim::SimMachine machine_{sim::SimConfig{}};
  // Declared after the machine and clock it is built from, so they are constructed before it and
  // destroyed after it.
  web::WebView view_{machine_, clock_};
  std::string host_;
  uint16_t port_ = 0;
};

TEST_F(WebViewTest, RefusedRequestsChangeNothing) {
  struct Case {
    const char* what;
    std::string header;
    std::string value;  // empty: the header left out
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", "x-sonaria-token", "", 403},
      {"a wrong token", "x-sonaria-token", std::string(32, '0'), 403},
      {"a token one character short", "x-sonaria-token", "", 403},
      {"another site's page", "origin", "http://example.com", 403},
      {"a page of another port", "origin", "http://127.0.0.1:1", 403},
      {"a rebound name", "host", "attacker.example:" + std::to_string(port_), 403},
      {"no host", "host", "", 403},
  };
  const std::string before = machineState();
  for (const Case& c : cases) {
    for (const auto& [path, args] : std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
             {"/key", {{"n", "3"}}},
             {"/motion", {{"on", "1"}}},
             {"/absent", {{"module", "A0"}, {"on", "1"}}},
             {"/fault", {{"module", "A0"}, {"kind", "echo"}, {"on", "1"}}},
             {"/drive-silent", {{"on", "1"}}}}) {
      web::HttpRequest r = post(path, args);
      if (c.value.empty())
        r.headers.erase(c.header);
      else
        r.headers[c.header] = c.value;
      if (std::string(c.what) == "a token one character short") r.headers["x-sonaria-token"] = view_.token().substr(1);
      EXPECT_EQ(view_.handle(r).status, c.status) << c.what << " " << path;
    }
  }
  // Good requests with bad values.
  EXPECT_EQ(view_.handle(post("/key", {{"n", "16"}})).status, 400);
  EXPECT_EQ(view_.handle(post("/key", {{"n", "-1"}})).status, 400);
  EXPECT_EQ(view_.handle(post("/key", {{"n", "3x"}})).status, 400);
  EXPECT_EQ(view_.handle(post("/key", {})).status, 400);
  EXPECT_EQ(view_.handle(post("/absent", {{"module", "77"}, {"on", "1"}})).status, 400);
  EXPECT_EQ(view_.handle(post("/absent", {{"module", "A0"}, {"on", "maybe"}})).status, 400);
  EXPECT_EQ(view_.handle(post("/fault", {{"module", "A0"}, {"kind", "slow"}, {"on", "1"}})).status, 400);
  EXPECT_EQ(view_.handle(post("/reboot", {})).status, 404);
  EXPECT_EQ(machineState(), before);
  // Reading needs no token, but the server's own name.
  web::HttpRequest get;
  get.method = "GET";
  get.path = "/state";
  get.headers = {{"host", "localhost:" + std::to_string(port_)}};
  EXPECT_EQ(view_.handle(get).status, 200);
  get.headers["host"] = "attacker.example";
  EXPECT_EQ(view_.handle(get).status, 403);
  get.method = "PUT";
  get.headers["host"] = host_;
  EXPECT_EQ(view_.handle(get).status, 405);
}

TEST_F(WebViewTest, SwitchesChangeTheRunningMachine) {
  // A reference into the running machine, so the checks see what the requests did and not only
  // what the view reports.
  sim::ModuleBus& bus = machine_.bus();
  EXPECT_EQ(view_.handle(post("/key", {{"n", "3"}})).status, 204);
  EXPECT_EQ(view_.handle(post("/key", {{"n", "15"}})).status, 204);
  EXPECT_EQ(std::vector<uint8_t>(bus.keyboard().buffer().begin(), bus.keyboard().buffer().end()),
            (std::vector<uint8_t>{3, 15}));
  EXPECT_EQ(view_.handle(post("/motion", {{"on", "1"}})).status, 204);
  EXPECT_TRUE(bus.io().motion());
  // The address is given in lower case on purpose; it has to reach the same module, 0xC4.
  EXPECT_EQ(view_.handle(post("/absent", {{"module", "c4"}, {"on", "1"}})).status, 204);
  EXPECT_EQ(bus.config().absent.count(0xC4), 1u);
  // Two kinds are switched on for one module and the first is switched off again; only "late" may
  // remain, so each kind is switched by itself.
  EXPECT_EQ(view_.handle(post("/fault", {{"module", "A0"}, {"kind", "extra"}, {"on", "1"}})).status, 204);
  EXPECT_EQ(view_.handle(post("/fault", {{"module", "A0"}, {"kind", "late"}, {"on", "1"}})).status, 204);
  EXPECT_EQ(view_.handle(post("/fault", {{"module", "A0"}, {"kind", "extra"}, {"on", "0"}})).status, 204);
  EXPECT_EQ(view_.handle(post("/drive-silent", {{"on", "1"}})).status, 204);
  EXPECT_TRUE(machine_.drive().silent());
  // These stop the test before at() and [0] could reach for an entry that is not there.
  ASSERT_EQ(bus.config().faults.count(0xA0), 1u);
  ASSERT_EQ(bus.config().faults.at(0xA0).size(), 1u);
  EXPECT_EQ(bus.config().faults.at(0xA0)[0].kind, sim::FaultKind::Late);
  const std::string state = view_.stateJson();
  EXPECT_NE(state.find("\"buffer\":[3,15]"), std::string::npos) << state;
  // Compared as text, so the order of the keys and the lack of spaces are part of what is
  // expected.
  EXPECT_NE(state.find("{\"address\":\"C4\",\"name\":\"yellow\",\"absent\":true,\"faults\":[]}"), std::string::npos);
  EXPECT_NE(state.find("{\"address\":\"A0\",\"name\":\"plate\",\"absent\":false,\"faults\":[\"late\"]}"),
            std::string::npos);
  EXPECT_NE(state.find("\"motion\":true"), std::string::npos);
  EXPECT_NE(state.find("\"driveSilent\":true"), std::string::npos);
}

TEST_F(WebViewTest, TheStreamTellsChangesOnceAndTheFullStateFirst) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds although nothing is serving yet: the kernel completes connections to a listening
  // socket, and the request below waits in its buffer until the view is served.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /events HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  const std::string first = serveUntilReadable(fd);
  EXPECT_NE(first.find("text/event-stream"), std::string::npos) << first;
  EXPECT_NE(first.find("data: {\"slots\":[1,2,3,4,5,6,7,8,9,10,11,12]"), std::string::npos) << first;

  // Five keys before the loop comes round: one message with all of them.
  for (const char* key : {"1", "2", "3", "4", "5"}) ASSERT_EQ(view_.handle(post("/key", {{"n", key}})).status, 204);
  const std::string next = serveUntilReadable(fd);
  size_t messages = 0;
  // Counts the starts of messages, moving on one character after each find; a message for each key
  // would give 5.
  for (size_t at = next.find("data: {"); at != std::string::npos; at = next.find("data: {", at + 1)) ++messages;
  EXPECT_EQ(messages, 1u) << next;
  EXPECT_NE(next.find("\"buffer\":[1,2,3,4,5]"), std::string::npos) << next;
  close(fd);
}

// A flood of idle connections (a request begun, never ended) takes the
// connection limit and queues the rest; once they close, the next request is
// served at once, long before the idle ones would time out.
TEST_F(WebViewTest, ServingResumesAfterAFloodOfIdleConnections) {
  const std::string begun = "GET /state HTTP/1.1\r\nHost: " + host_ + "\r\n";
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int fd = connectAndSend(begun);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  // The view takes in what it may while they are open.
  for (int round = 0; round < 50; ++round) {
    pollfd view{view_.pollFd(), POLLIN, 0};
    if (poll(&view, 1, 10) == 1) view_.serve(view.revents);
  }
  for (const int fd : idle) close(fd);
  const std::string reply = exchange("GET /state HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  // And again: the first was no lucky slot.
  const std::string again = exchange("GET /state HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(again.rfind("HTTP/1.1 200", 0), 0u) << again;
}

// Requests the server cannot take as they are get an answer that says so, and
// change nothing: a header that decides who may ask, sent twice; a query of
// a thousand arguments.
TEST_F(WebViewTest, MalformedRequestsAreAnsweredAndChangeNothing) {
  const std::string token = "X-Sonaria-Token: " + view_.token() + "\r\n";
  const std::string host = "Host: " + host_ + "\r\n";
  const std::string origin = "Origin: http://" + host_ + "\r\n";
  std::string thousand = "/state?";
  for (int i = 0; i < 1000; ++i) thousand += (i ? "&a" : "a") + std::to_string(i) + "=1";
  struct Case {
    const char* what;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"two Host headers, a foreign one first",
       "POST /key?n=3 HTTP/1.1\r\nHost: attacker.example\r\n" + host + token + origin},
      {"two Host headers, the same", "POST /key?n=3 HTTP/1.1\r\n" + host + host + token + origin},
      {"two Origin headers", "POST /key?n=3 HTTP/1.1\r\n" + host + token + "Origin: http://example.com\r\n" + origin},
      {"two token headers", "POST /key?n=3 HTTP/1.1\r\n" + host + "X-Sonaria-Token: 0\r\n" + token + origin},
      {"two Host headers on a read", "GET /state HTTP/1.1\r\nHost: attacker.example\r\n" + host},
      {"a thousand arguments", "GET " + thousand + " HTTP/1.1\r\n" + host},
      {"a thousand arguments on a change",
       "POST /key?n=3&" + thousand.substr(7) + " HTTP/1.1\r\n" + host + token + origin},
  };
  const std::string before = machineState();
  for (const Case& c : cases) {
    const std::string reply = exchange(c.request + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.rfind("HTTP/1.1 400", 0) == 0 || reply.rfind("HTTP/1.1 414", 0) == 0)
        << c.what << ": " << reply.substr(0, 80);
  }
  EXPECT_EQ(machineState(), before);
  // The same change sent rightly goes through: the refusals were for the doubling.
  const std::string ok =
      exchange("POST /key?n=3 HTTP/1.1\r\n" + host + token + origin + "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 204", 0), 0u) << ok;
}

// The page's event list: each event's line, and frames and replies in the
// technician's terms, decoded from the event's facts.
TEST_F(WebViewTest, EventsAreShownWithFramesAndRepliesDecoded) {
  view_.event(sim::Event::Frame(0xA0, 0x04, "frame A0 04 00 02"));
  view_.event(sim::Event::Frame(0x77, 0x01, "frame 77 01 00 02 (no such module)"));
  view_.event(sim::Event::Reply(0xA2, "a2MO04", "reply a2MO04"));
  view_.event(sim::Event::CdMoved(5, "CD 5 taken from slot 5"));
  const std::string state = view_.stateJson();
  const std::string events = state.substr(state.find("\"events\":"));
  for (const char* shown :
       {"\"frame A0 04 00 02\",\"Teller MotorProbe\"]",
        "\"frame 77 01 00 02 (no such module)\",\"no module at 77 command 01\"]",
        "\"reply a2MO04\",\"reply from Schwenker, status 04\"]", "\"CD 5 taken from slot 5\",\"\"]"})
    EXPECT_NE(events.find(shown), std::string::npos) << shown << " in " << events;
}

// sonaria --http on a terminal says the page's address again after its clear
// screen and keeps it in the terminal's title; piped, its output is the same
// as without the web view.
TEST(ConsoleWebView, TheAddressIsShownAfterTheClearScreenOnATerminalOnly) {
  testing_support::RunOptions onTerminal;
  onTerminal.terminal = true;
  onTerminal.errorsOnTerminal = true;
  testing_support::Program program(SONARIA_BINARY, {"--fast", "--http", "0"}, onTerminal);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.until(
      [&] {
        return program.out().find("2. \xC3\x9C"
                                  "bergeordnete Steuerung") != std::string::npos;
      },
      20000))
      << program.out();
  const std::string out = program.out();
  const size_t cleared = out.find("\x1b[2J");
  ASSERT_NE(cleared, std::string::npos) << out;
  EXPECT_NE(out.find("sonaria: web view http://127.0.0.1:", cleared), std::string::npos) << out.substr(cleared, 300);
  EXPECT_NE(out.find("\x1b]2;sonaria: web view http://127.0.0.1:"), std::string::npos) << out.substr(0, 300);
  program.write("\x03");
  program.finish();

  const auto plain = testing_support::RunSonaria({"--fast"}, "\x1b");
  const auto served = testing_support::RunSonaria({"--fast", "--http", "0"}, "\x1b");
  EXPECT_EQ(served.exitCode, 0) << served.err;
  EXPECT_EQ(served.out, plain.out);
}

}  // namespace
