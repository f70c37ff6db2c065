// The non-blocking stream both network ends are made of: client and server
// in this process over loopback, each driven from one poll loop here, as
// the programs drive them from theirs.
#include "net/socket_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net/tls_files.h"
#include "support/test_certs.h"

namespace {

using pc::SocketStream;
using Bytes = std::vector<uint8_t>;
using Failure = SocketStream::Failure;

// A listening socket on loopback (IPv4, or ::1).
class Listener {
 public:
  // Binds to port 0, so the kernel picks a free port and tests can run side by side. On failure
  // fd_ goes back to -1 and ok() is false, which is how a machine without IPv6 shows itself.
  explicit Listener(bool v6 = false) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Large enough for either family, and zeroed, so the port that neither branch sets stays 0.
    sockaddr_storage a{};
    socklen_t len;
    if (v6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&a);
      s->sin6_family = AF_INET6;
      s->sin6_addr = in6addr_loopback;
      len = sizeof *s;
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&a);
      s->sin_family = AF_INET;
      s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *s;
    }
    // The order matters: getsockname runs last and overwrites `a` with the address actually bound,
    // which is where the chosen port comes from. A failing step stops the chain, and the
    // descriptor is closed if there was one.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  // Closing ends the listening, so a Listener in an inner scope leaves behind a port that refuses
  // connections.
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // The next connection, waiting at most `ms` for it.
  int take(int ms = 3000) const {
    pollfd p{fd_, POLLIN, 0};
    // A timeout (0) and an error (-1) both come back as -1. With `ms` 0 this only looks whether a
    // connection is already there. The descriptor returned is the caller's to close or hand on.
    if (poll(&p, 1, ms) != 1) return -1;
    return accept(fd_, nullptr, nullptr);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

SocketStream::Peer To(const std::string& host, uint16_t port) {
  SocketStream::Peer p;
  p.host = host;
  p.port = port;
  return p;
}

// Drives `streams` from one poll until `done` (at most `ms`).
bool Drive(const std::vector<SocketStream*>& streams, const std::function<bool()>& done, int ms = 3000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // `done` is asked before the first poll and once in each round, so callers also put their
  // reading into it. A condition that already holds returns true without touching the streams.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::vector<pollfd> fds;
    fds.reserve(streams.size());
    // Descriptor and events are asked for anew in each round, since both change as a stream
    // connects, queues output or closes. poll skips a negative descriptor and reports no events
    // for it.
    for (auto* s : streams) fds.push_back({s->fd(), s->events(), 0});
    // The short wait keeps the rounds coming when no socket stirs: each stream is then advanced
    // with no events, which is its chance to notice that its own time has run out.
    poll(fds.data(), fds.size(), 10);
    for (size_t i = 0; i < streams.size(); ++i) streams[i]->advance(fds[i].revents);
  }
  return true;
}

// Reads what `s` has into `got`.
void Take(SocketStream& s, Bytes& got) {
  // Appends until a read gives 0. That 0 does not say whether the stream is merely empty or has
  // ended; callers ask failed() for that.
  uint8_t buf[4096];
  while (const size_t n = s.read(buf, sizeof buf)) got.insert(got.end(), buf, buf + n);
}

Bytes Counting(size_t n) {
  Bytes b(n);
  // 13 is odd, so the values run through all 256 before repeating: 1, 14, 27 and so on, with 248
  // followed by 5 at the wrap. A lost or doubled byte shifts everything after it and fails the
  // comparison.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 1);
  return b;
}

// A pair over loopback: the client connected by `host`, the server's end accepted.
struct Pair {
  std::unique_ptr<SocketStream> client, server;
};
// Without configurations both ends are plain TCP. If no connection arrives, `server` stays null,
// so each test asserts on it before use.
Pair Connected(const Listener& l, const std::string& host, std::shared_ptr<const pc::TlsConfig> clientTls = nullptr,
               std::shared_ptr<const pc::TlsConfig> serverTls = nullptr) {
  Pair p;
  p.client = SocketStream::Connect(To(host, l.port()), std::move(clientTls), 3000);
  // The client is driven while it waits: a name's first address may be
  // refused (::1 for "localhost" where the hosts file lists it first).
  int fd = -1;
  // At most 300 rounds of about 10 ms, some 3 s in all; a client that has failed ends the wait
  // early.
  for (int i = 0; fd < 0 && i < 300 && p.client && !p.client->failed(); ++i) {
    fd = l.take(0);
    if (fd < 0)
      Drive(
          {p.client.get()}, [] { return false; }, 10);
  }
  // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, which a function
  // returning a Pair cannot do.
  EXPECT_GE(fd, 0);
  if (fd >= 0) p.server = SocketStream::Accept(fd, std::move(serverTls), 3000);
  return p;
}

TEST(SocketStream, BytesCrossBothWaysWithoutDelayAndACloseIsSeenAfterTheLastByte) {
  Listener l;
  ASSERT_TRUE(l.ok());
  Pair p = Connected(l, "127.0.0.1");
  auto& client = p.client;
  auto& server = p.server;
  ASSERT_TRUE(server);
  ASSERT_TRUE(Drive({client.get(), server.get()}, [&] { return client->open() && server->open(); }));
  int on = 0;
  socklen_t len = sizeof on;
  for (auto* s : {client.get(), server.get()}) {
    ASSERT_EQ(getsockopt(s->fd(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on, 1) << "a small write must not wait for company";
  }
  // Only the start is compared, because the client's own port is picked by the system.
  EXPECT_EQ(server->peerAddress().rfind("127.0.0.1:", 0), 0u) << server->peerAddress();

  // 70000 bytes need at least 18 reads of Take's 4096-byte buffer, so the larger transfer cannot
  // pass in a single read.
  const Bytes a = Counting(70000), b = Counting(333);
  ASSERT_TRUE(client->write(a.data(), a.size()));
  ASSERT_TRUE(server->write(b.data(), b.size()));
  Bytes gotA, gotB;
  ASSERT_TRUE(Drive({client.get(), server.get()}, [&] {
    Take(*server, gotA);
    Take(*client, gotB);
    return gotA.size() == a.size() && gotB.size() == b.size();
  })) << gotA.size();
  EXPECT_EQ(gotA, a);
  EXPECT_EQ(gotB, b);
  EXPECT_TRUE(client->heard() && server->heard());

  // Asked while the connection still stands, after traffic both ways has given TCP a round trip to
  // measure.
  const auto figures = client->tcpFigures();
  ASSERT_TRUE(figures);
  EXPECT_GT(figures->rttUs, 0u);
  EXPECT_GE(figures->rtoUs, 200000u) << "Linux never retransmits sooner than 200 ms";

  // Written just before the close: the peer reads it, then the end.
  client->write(b.data(), b.size());
  // Follows the write with no poll round between, so the 333 bytes must get out without the client
  // being driven again.
  client->close();
  EXPECT_EQ(client->fd(), -1);
  EXPECT_EQ(client->stage(), SocketStream::Stage::Closed);
  // Still holds the same 333 bytes from the first exchange; uncleared, it would end up with 666
  // and not match.
  gotB.clear();
  // Only the server is driven now. Take comes before the check of failed(), so bytes that arrive
  // in the same round as the end are still collected.
  ASSERT_TRUE(Drive({server.get()}, [&] {
    Take(*server, gotB);
    return server->failed();
  }));
  EXPECT_EQ(gotB, b);
  // An orderly end by the peer also counts as failed(); the reason tells it from an error.
  EXPECT_EQ(server->failure(), Failure::Closed);
  EXPECT_EQ(server->events(), 0);
}

// A name with several addresses is tried address by address; an address
// nobody listens on is the system's refusal; a name that does not exist is
// the resolver's.
TEST(SocketStream, ConnectsByNameAddressByAddressAndSaysWhyNot) {
  Listener l;
  ASSERT_TRUE(l.ok());
  SocketStream::Peer twice = To("127.0.0.1", l.port());
  {
    // Open at the same time as `l`, so the two ports are sure to differ. Its port goes dead at the
    // end of this block, before Connect is called.
    Listener closed;  // its port, then nobody there
    SocketStream::Peer first = To("127.0.0.1", closed.port());
    ASSERT_EQ(SocketStream::Resolve(first), 0);
    ASSERT_EQ(SocketStream::Resolve(twice), 0);
    // The dead address goes in front, so the stream can only open by being refused there and
    // moving on to the second one.
    twice.addresses.insert(twice.addresses.begin(), first.addresses.front());
  }
  auto s = SocketStream::Connect(twice, nullptr, 3000);
  ASSERT_TRUE(Drive({s.get()}, [&] { return s->open() || s->failed(); }));
  EXPECT_TRUE(s->open()) << "the second address";
  const int fd = l.take();
  ASSERT_GE(fd, 0);
  close(fd);

  Listener v6(true);
  // Passed over silently where the machine has no IPv6 loopback.
  if (v6.ok()) {
    auto s6 = SocketStream::Connect(To("::1", v6.port()), nullptr, 3000);
    ASSERT_TRUE(Drive({s6.get()}, [&] { return s6->open() || s6->failed(); }));
    EXPECT_TRUE(s6->open());
    EXPECT_EQ(s6->peerAddress(), "[::1]:" + std::to_string(v6.port()));
    const int fd6 = v6.take();
    ASSERT_GE(fd6, 0);
    close(fd6);
  }

  // Port 0 is a placeholder, replaced below by a port that was just in use and is free again.
  SocketStream::Peer nobody = To("127.0.0.1", 0);
  {
    Listener gone;
    nobody.port = gone.port();
  }
  auto refused = SocketStream::Connect(nobody, nullptr, 3000);
  ASSERT_TRUE(Drive({refused.get()}, [&] { return refused->failed(); }));
  EXPECT_EQ(refused->failure(), Failure::System);
  EXPECT_EQ(refused->sysError(), ECONNREFUSED);
  EXPECT_FALSE(refused->wasOpen());

  // The .invalid domain is reserved and never resolves. The failure is checked without a Drive:
  // the lookup is over when Connect returns, and the result is a failed stream, not a null
  // pointer.
  auto unknown = SocketStream::Connect(To("nonexistent.invalid", 7000), nullptr, 3000);
  EXPECT_TRUE(unknown->failed());
  EXPECT_EQ(unknown->failure(), Failure::Lookup);
  EXPECT_NE(unknown->lookupError(), 0);
}

// What the socket does not take waits, with POLLOUT asked for, and leaves
// in order once the peer reads; past the owner's limit nothing is taken.
TEST(SocketStream, OutputTheSocketDoesNotTakeWaitsAndAPausedReaderIsNotWokenForInput) {
  Listener l;
  ASSERT_TRUE(l.ok());
  Pair p = Connected(l, "127.0.0.1");
  auto& client = p.client;
  auto& server = p.server;
  ASSERT_TRUE(server);
  ASSERT_TRUE(Drive({client.get(), server.get()}, [&] { return client->open() && server->open(); }));
  // From here to setReading(true) nobody reads at the server, so the kernel's buffers on both
  // sides fill up.
  server->setReading(false);
  EXPECT_EQ(server->events() & POLLIN, 0);
  Bytes sent;
  const Bytes chunk = Counting(65536);
  // Stops at the first write that leaves something queued in the stream. The bound of 200 chunks,
  // about 13 MB, keeps the loop finite if the buffers never fill.
  for (int i = 0; i < 200 && client->pendingOut() == 0; ++i) {
    ASSERT_TRUE(client->write(chunk.data(), chunk.size()));
    sent.insert(sent.end(), chunk.begin(), chunk.end());
  }
  ASSERT_GT(client->pendingOut(), 0u) << "the socket's buffers never filled";
  EXPECT_NE(client->events() & POLLOUT, 0);
  // The limit is one byte short: with 10000 bytes pending, the chunk would make 75536 against a
  // limit of 75535. The refused chunk is not added to `sent`, so the comparison at the end also
  // shows that no part of it was queued.
  EXPECT_FALSE(client->write(chunk.data(), chunk.size(), client->pendingOut() + chunk.size() - 1));

  server->setReading(true);
  Bytes got;
  ASSERT_TRUE(Drive(
      {client.get(), server.get()},
      [&] {
        Take(*server, got);
        return got.size() == sent.size();
      },
      10000))
      << got.size() << " of " << sent.size();
  EXPECT_EQ(got, sent);
  EXPECT_EQ(client->pendingOut(), 0u);
  EXPECT_EQ(client->events() & POLLOUT, 0);
}

// Gives the TLS tests their configurations, built from one set of test certificates. A skip in
// SetUp keeps the test body from running at all.
class SocketStreamTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!certs_.made()) GTEST_SKIP() << "no openssl command to make test certificates (Debian package openssl)";
  }
  // `ca` is a file name, while `who` is a base name completed with .pem and .key. Without `who`
  // the client has no certificate to show.
  std::shared_ptr<const pc::TlsConfig> client(const std::string& ca, const std::string& who = "") {
    std::string error;
    pc::TlsFiles f{certs_[ca], who.empty() ? "" : certs_[who + ".pem"], who.empty() ? "" : certs_[who + ".key"]};
    auto c = pc::TlsConfig::Client(f, error);
    EXPECT_TRUE(c) << error;
    return c;
  }
  std::shared_ptr<const pc::TlsConfig> server(const std::string& who, bool clientCa = true) {
    std::string error;
    auto c =
        pc::TlsConfig::Server({clientCa ? certs_["ca.pem"] : "", certs_[who + ".pem"], certs_[who + ".key"]}, error);
    EXPECT_TRUE(c) << error;
    return c;
  }
  testing_support::TestCerts certs_;
};

TEST_F(SocketStreamTls, ATechnicianWithTheServiceCaGetsThroughAndEachSideSeesTheOther) {
  Listener l;
  ASSERT_TRUE(l.ok());
  Pair p = Connected(l, "127.0.0.1", client("ca.pem", "tech"), server("server"));
  auto& cl = p.client;
  auto& sv = p.server;
  ASSERT_TRUE(sv);
  ASSERT_TRUE(Drive({cl.get(), sv.get()}, [&] { return cl->open() && sv->open(); }));
  EXPECT_TRUE(pc::CertificateNames(cl->peerCertificate(), "127.0.0.1"));
  EXPECT_EQ(pc::CertificateSubject(sv->peerCertificate()), "O=Service,CN=tech1");
  // The short message begins like the header of a TLS handshake record, yet must come out as
  // ordinary data.
  const Bytes a = Counting(100000), b = {0x16, 0x03, 0x01, 0xFF};
  ASSERT_TRUE(cl->write(a.data(), a.size()));
  ASSERT_TRUE(sv->write(b.data(), b.size()));
  Bytes gotA, gotB;
  ASSERT_TRUE(Drive({cl.get(), sv.get()}, [&] {
    Take(*sv, gotA);
    Take(*cl, gotB);
    return gotA.size() == a.size() && gotB.size() == b.size();
  }));
  EXPECT_EQ(gotA, a);
  EXPECT_EQ(gotB, b);
  cl->close();
  ASSERT_TRUE(Drive({sv.get()}, [&] {
    Take(*sv, gotA);
    return sv->failed();
  }));
  EXPECT_EQ(sv->failure(), Failure::Closed) << "close_notify";
}

// Each check refuses the connection at the end that makes it, and says which.
TEST_F(SocketStreamTls, EachCheckRefusesAtTheEndThatMakesIt) {
  struct Case {
    const char* what;
    std::string host, clientCa, clientWho, serverWho;
    Failure atClient;  // None: the client gets through its handshake
    Failure atServer;  // None: not looked at
    // 0 means the verify result is not looked at, as for the wrong name, where the reason alone is
    // checked.
    long verify = 0;   // -1: any but the others named here
  };
  const Case cases[] = {
      {"no client certificate", "127.0.0.1", "ca.pem", "", "server", Failure::None, Failure::NoCertificate},
      {"a client certificate from another CA", "127.0.0.1", "ca.pem", "rogue", "server", Failure::None,
       Failure::Certificate},
      {"a CA the client does not know", "127.0.0.1", "rogue-ca.pem", "tech", "server", Failure::Certificate,
       Failure::None, -1},
      {"expired", "127.0.0.1", "ca.pem", "tech", "expired", Failure::Certificate, Failure::None,
       X509_V_ERR_CERT_HAS_EXPIRED},
      {"made out to another host", "127.0.0.1", "ca.pem", "tech", "other", Failure::WrongName, Failure::None},
      {"made out to the name", "localhost", "ca.pem", "tech", "server", Failure::None, Failure::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listener l;
    ASSERT_TRUE(l.ok());
    Pair p = Connected(l, c.host, client(c.clientCa, c.clientWho), server(c.serverWho));
    auto& cl = p.client;
    auto& sv = p.server;
    ASSERT_TRUE(sv);
    // TLS 1.3 judges the client's certificate after the client's handshake:
    // the refusal reaches the client when it reads.
    Bytes ignored;
    // Both ends must have settled, open or failed. Where the server is to refuse, an open client
    // is not enough: the rounds go on until it has read the refusal. Without a client certificate,
    // for instance, the client opens, the server fails with NoCertificate, and only then does the
    // client fail with Alert.
    ASSERT_TRUE(Drive({cl.get(), sv.get()}, [&] {
      Take(*cl, ignored);
      Take(*sv, ignored);
      return (cl->failed() || cl->open()) && (sv->failed() || sv->open()) &&
             (c.atServer == Failure::None || cl->failed());
    }));
    if (c.atClient == Failure::None) {
      // wasOpen() and not open(): by now the server's refusal may have ended a client that did get
      // through.
      EXPECT_TRUE(cl->wasOpen());
    } else {
      EXPECT_TRUE(cl->failed());
      EXPECT_EQ(cl->failure(), c.atClient) << cl->detail();
      EXPECT_FALSE(cl->wasOpen());
      if (c.verify > 0) {
        EXPECT_EQ(cl->verifyError(), c.verify);
      } else if (c.verify < 0) {
        EXPECT_NE(cl->verifyError(), X509_V_OK);
        EXPECT_NE(cl->verifyError(), X509_V_ERR_CERT_HAS_EXPIRED);
      }
    }
    if (c.atServer != Failure::None) {
      EXPECT_TRUE(sv->failed());
      EXPECT_EQ(sv->failure(), c.atServer) << sv->detail();
      EXPECT_TRUE(cl->failed()) << "the client is told";
      EXPECT_EQ(cl->failure(), Failure::Alert) << cl->detail();
      // An alert is not data from the peer, so a refused client has still heard nothing.
      EXPECT_FALSE(cl->heard());
    }
  }
}

// A TLS client at a server that speaks something else, or nothing.
TEST_F(SocketStreamTls, APlainServerAndASilentOneAreToldApart) {
  Listener l;
  ASSERT_TRUE(l.ok());
  auto plain = SocketStream::Connect(To("127.0.0.1", l.port()), client("ca.pem"), 3000);
  // The kernel completes a loopback connection by itself, so it can be accepted before the client
  // has been driven.
  const int fd = l.take();
  ASSERT_GE(fd, 0);
  // Three raw bytes, five letters and CR LF make the 10. The escape \x01 ends where it should
  // because h is not a hex digit. 0xFF is no TLS record type, so the client cannot take this for a
  // handshake.
  ASSERT_EQ(write(fd, "\xFF\xFB\x01hello\r\n", 10), 10);
  ASSERT_TRUE(Drive({plain.get()}, [&] { return plain->failed(); }));
  EXPECT_EQ(plain->failure(), Failure::Handshake) << plain->detail();
  close(fd);

  auto silent = SocketStream::Connect(To("127.0.0.1", l.port()), client("ca.pem"), 300);
  // Accepted and held open to the end of the test: closed earlier, the client would see an end of
  // the connection instead of silence.
  const int quiet = l.take();
  ASSERT_GE(quiet, 0);
  // The client's own limit of 300 ms runs out well within Drive's 3000, with no socket event to
  // announce it.
  ASSERT_TRUE(Drive({silent.get()}, [&] { return silent->failed(); }));
  EXPECT_EQ(silent->failure(), Failure::TimedOut);
  EXPECT_EQ(silent->msLeft(), -1);
  close(quiet);
}

}  // namespace
