// The RFC 2217 server over loopback, driven by a bare Telnet client that
// spells out every byte: what it holds back, what a purge drops, what it
// reports, and that it ends with clients at every stage of a connection.
#include "platform/lines/rfc2217_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/telnet_client.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::TelnetClient;

constexpr uint8_t kSignatureQuery = 0, kSuspend = 8, kResume = 9, kLineMask = 10, kPurge = 12;

struct Side {
  std::vector<std::string> events;
  Bytes data;
  size_t purgedBytes = 0;
  std::unique_ptr<pc::Rfc2217Server> server;

  Side() {
    pc::Rfc2217Server::Handlers h;
    h.connected = [this](const std::string&) { events.push_back("connected"); };
    h.refused = [this](const std::string&, const std::string&) { events.push_back("refused"); };
    h.gone = [this](const std::string&, const std::string& why) { events.push_back("gone: " + why); };
    h.data = [this](const Bytes& b) { data.insert(data.end(), b.begin(), b.end()); };
    h.flow = [this](bool held) { events.push_back(held ? "held" : "going"); };
    h.purged = [this](bool received, bool toSend, size_t dropped) {
      events.push_back(std::string("purged") + (received ? " received" : "") + (toSend ? " to-send" : ""));
      purgedBytes += dropped;
    };
    std::string error;
    pc::LineUrl where;
    where.host = "127.0.0.1";
    server = pc::Rfc2217Server::Listen(where, pc::LineFormat::Make(9600), std::move(h), error, {}, "test 1");
    EXPECT_TRUE(server) << error;
  }
  void serve() { server->service(); }
};

// The client asks for the signature and waits for it while the server is
// served: the server has taken everything the client sent before. Returns
// where the answer starts.
size_t RoundTrip(Side& side, TelnetClient& client) {
  const size_t from = client.received.size();
  client.send(TelnetClient::Sub(kSignatureQuery));
  const Bytes answer = {255, 250, 44, 100, 't', 'e', 's', 't', ' ', '1', 255, 240};
  EXPECT_TRUE(client.until(
      answer, 5000, [&] { side.serve(); }, from));
  return client.find(answer, from);
}

// A connected client whose COM port option is agreed.
void Open(Side& side, TelnetClient& client) {
  ASSERT_TRUE(client.ok());
  client.offerComPort();
  ASSERT_TRUE(client.until(Bytes{255, 250, 44, 107, 0, 255, 240}, 5000, [&] { side.serve(); }));
  ASSERT_TRUE(client.until([&] { return !side.events.empty(); }, 5000, [&] { side.serve(); }));
  EXPECT_EQ(side.events, std::vector<std::string>{"connected"});
}

TEST(Rfc2217Server, TheLinesDataWaitsWhileTheClientHoldsItAndComesOnResume) {
  Side side;
  TelnetClient client(side.server->port());
  Open(side, client);
  client.send(TelnetClient::Sub(kSuspend));
  RoundTrip(side, client);
  side.server->send({'h', 'e', 'l', 'l', 'o', 0xFF});
  const size_t answered = RoundTrip(side, client);
  EXPECT_EQ(client.find({'h', 'e', 'l', 'l', 'o'}), TelnetClient::npos) << "sent while held";
  EXPECT_NE(answered, TelnetClient::npos) << "answers still go out while the data is held";
  client.send(TelnetClient::Sub(kResume));
  EXPECT_TRUE(client.until(Bytes{'h', 'e', 'l', 'l', 'o', 0xFF, 0xFF}, 5000, [&] { side.serve(); }));
  side.serve();
  EXPECT_EQ(side.events, (std::vector<std::string>{"connected", "held", "going"}));
}

// A purge drops what the server holds for that direction, and nothing after it.
TEST(Rfc2217Server, APurgeDropsWhatWaitsInEitherDirection) {
  Side side;
  TelnetClient client(side.server->port());
  Open(side, client);
  client.send(TelnetClient::Sub(kSuspend));
  RoundTrip(side, client);
  side.server->send({'o', 'l', 'd'});
  // Bytes read with the purge have not reached the line yet: one segment.
  Bytes abcThenPurge = {'a', 'b', 'c'};
  const Bytes purge = TelnetClient::Sub(kPurge, {3});
  abcThenPurge.insert(abcThenPurge.end(), purge.begin(), purge.end());
  client.send(abcThenPurge);
  ASSERT_TRUE(client.until(Bytes{255, 250, 44, 112, 3, 255, 240}, 5000, [&] { side.serve(); }));
  client.send(TelnetClient::Sub(kResume));
  client.send({'n', 'e', 'w'});
  RoundTrip(side, client);
  side.server->send({'f', 'r', 'e', 's', 'h'});
  ASSERT_TRUE(client.until(Bytes{'f', 'r', 'e', 's', 'h'}, 5000));
  ASSERT_TRUE(client.until([&] { return side.data.size() >= 3; }, 5000, [&] { side.serve(); }));
  EXPECT_EQ(side.data, (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(client.find({'o', 'l', 'd'}), TelnetClient::npos);
  EXPECT_EQ(side.purgedBytes, 3u);
  EXPECT_EQ(side.events, (std::vector<std::string>{"connected", "held", "purged received to-send", "going"}));
}

TEST(Rfc2217Server, LineErrorsReachTheClientWithinItsMask) {
  Side side;
  TelnetClient client(side.server->port());
  Open(side, client);
  side.server->lineErrors(true, false);
  client.send(TelnetClient::Sub(kLineMask, {0x0C}));
  ASSERT_TRUE(client.until(Bytes{255, 250, 44, 110, 0x0C, 255, 240}, 5000, [&] { side.serve(); }));
  EXPECT_EQ(client.find({255, 250, 44, 106}), TelnetClient::npos) << "an error outside the mask is not told";
  side.server->lineErrors(true, true);
  EXPECT_TRUE(client.until(Bytes{255, 250, 44, 106, 0x0C, 255, 240}, 5000, [&] { side.serve(); }));
}

// A close ends every connection, whatever stage it is at (still in the
// listener's queue, refused, the client with data both ways): each client
// reads the end, not a reset.
TEST(Rfc2217Server, ClosesWithClientsAtEveryStage) {
  for (int round = 0; round < 20; ++round) {
    Side side;
    TelnetClient first(side.server->port());
    Open(side, first);
    TelnetClient second(side.server->port());
    ASSERT_TRUE(second.ok());
    if (round % 2 == 1) {
      ASSERT_TRUE(
          second.until(Bytes{'l', 'i', 'n', 'e', ' ', 'i', 'n', ' ', 'u', 's', 'e'}, 5000, [&] { side.serve(); }));
    }
    TelnetClient third(side.server->port());  // accepted or not yet, as it happens
    std::vector<uint8_t> lots(60000, 'x');
    side.server->send(lots);  // more than the client takes: some still on its way
    first.send(lots);
    side.server->close();
    side.server->send({'y'});  // a closed server takes nothing more
    side.server->close();
    for (TelnetClient* c : {&first, &second, &third})
      EXPECT_TRUE(c->until([&] { return c->eof(); }, 5000)) << "round " << round;
  }
}

// The server runs on its owner's loop: serving a client starts no thread.
TEST(Rfc2217Server, ServesOnTheOwnersLoopWithoutAThreadOfItsOwn) {
  auto threads = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
  };
  const size_t before = threads();
  Side side;
  TelnetClient client(side.server->port());
  Open(side, client);
  side.server->send({'h', 'i'});
  EXPECT_TRUE(client.until(Bytes{'h', 'i'}, 5000));
  EXPECT_EQ(threads(), before);
}

// Two lines in one process: one closing leaves the other serving.
TEST(Rfc2217Server, ClosingOneLineLeavesTheOtherServing) {
  Side com1, com2;
  TelnetClient client1(com1.server->port()), client2(com2.server->port());
  Open(com1, client1);
  Open(com2, client2);
  com1.server->close();
  EXPECT_TRUE(client1.until([&] { return client1.eof(); }, 5000));
  EXPECT_NE(RoundTrip(com2, client2), TelnetClient::npos);
  com2.server->send({'s', 't', 'i', 'l', 'l'});
  EXPECT_TRUE(client2.until(Bytes{'s', 't', 'i', 'l', 'l'}, 5000));
  EXPECT_FALSE(client2.eof());
}

}  // namespace
