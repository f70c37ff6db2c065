// The console's lines inside TLS: against sonaria-sim --listen with TLS,
// against the openssl command's test server (for certificates the sim would
// not be given), and through the terminal-server daemon with client
// certificates. The certificates are made for each fixture, in a scratch
// folder, by tests/support/make_test_certs.sh.
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/net_ports.h"
#include "support/program.h"
#include "support/serve.h"
#include "support/test_certs.h"

using testing_support::Listening;
using testing_support::Program;
using testing_support::RunSonaria;
using testing_support::UnusedPort;

namespace {

const std::string kEsc = "\x1b";
// Start-up, CD 5 into the drive and back to its slot, and the end.
const std::string kInsertAndRemove = "22"
                                     "5\n"
                                     "3"
                                     "5\n" +
                                     kEsc;

std::string FindProgram(std::initializer_list<const char*> paths) {
  for (const char* path : paths)
    if (access(path, X_OK) == 0) return path;
  return {};
}

// A port of 127.0.0.1 whose connections the system takes and nobody ever
// reads or answers.
class SilentListener {
 public:
  SilentListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The first port of a sim's ready line ("ready: COM1 rfc2217s://127.0.0.1:P, ...").
int ReadyPort(const std::string& out) {
  const size_t at = out.find("127.0.0.1:");
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 10);
}

class TlsLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FindProgram({"/usr/bin/openssl"}).empty()) GTEST_SKIP() << "no openssl command (Debian package openssl)";
    ASSERT_TRUE(certs_.made());
  }
  void TearDown() override {
    for (auto* p : {&sim_, &other_})
      if (*p) {
        (*p)->sendSignal(SIGTERM);
        (*p)->until([&] { return (*p)->done(); }, 5000);
      }
  }

  // sonaria-sim --listen 0 inside TLS, letting in the CA's technicians.
  void startSim(std::vector<std::string> extra = {"--tls-ca"}) {
    std::vector<std::string> args = {"--listen",           "0",         "--tls-cert",
                                     certs_["server.pem"], "--tls-key", certs_["server.key"]};
    if (!extra.empty() && extra[0] == "--tls-ca") extra.push_back(certs_["ca.pem"]);
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<Program>(SONARIA_SIM_BINARY, args);
    ASSERT_TRUE(sim_->until([&] { return sim_->out().find("ready:") != std::string::npos; }, 5000)) << sim_->err();
    simPort_ = ReadyPort(sim_->out());
    ASSERT_GT(simPort_, 0) << sim_->out();
  }
  // Another server on a free port: `args` for the program at `path`.
  int startOther(const std::string& path, const std::vector<std::string>& args) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = UnusedPort();
      std::vector<std::string> a = args;
      for (auto& s : a)
        if (const size_t at = s.find("PORT"); at != std::string::npos) s.replace(at, 4, std::to_string(port));
      other_ = std::make_unique<Program>(path, a);
      if (other_->until([&] { return Listening(port) || other_->exited(); }, 5000) && !other_->exited()) return port;
    }
    ADD_FAILURE() << path << " did not start: " << other_->err();
    return 0;
  }
  // openssl's test server with `cert` (server.pem when empty), as a server
  // that speaks TLS but no RFC 2217 (it never gets that far).
  int startTestServer(const std::string& cert, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "s_server",           "-quiet", "-accept", "127.0.0.1:PORT", "-cert", certs_[cert + ".pem"], "-key",
        certs_[cert + ".key"]};
    args.insert(args.end(), extra.begin(), extra.end());
    return startOther("/usr/bin/openssl", args);
  }
  std::string simUrl(int com) const { return "rfc2217s://127.0.0.1:" + std::to_string(simPort_ + com - 1); }
  std::vector<std::string> technician() const {
    return {"--tls-ca", certs_["ca.pem"], "--tls-cert", certs_["tech.pem"], "--tls-key", certs_["tech.key"]};
  }
  // The console with `args`, input closed, served with the servers until it ends.
  std::unique_ptr<Program> runConsole(const std::vector<std::string>& args, const std::string& keys = "") {
    auto console = std::make_unique<Program>(SONARIA_BINARY, args);
    console->write(keys);
    console->closeInput();
    const bool ended = testing_support::ServeUntil(
        {console.get(), sim_ ? sim_.get() : console.get(), other_ ? other_.get() : console.get()},
        [&] { return console->done(); }, 120000);
    EXPECT_TRUE(ended) << console->out();
    return console;
  }

  testing_support::TestCerts certs_;
  std::unique_ptr<Program> sim_, other_;
  int simPort_ = 0;
};

// A technician's console through the sim's TLS lines does what it does on
// the built-in machine, and the sim names the technician's certificate.
TEST_F(TlsLine, StartUpInsertAndRemoveAsInFastModeThroughTheSim) {
  startSim();
  std::vector<std::string> args = {"--com1", simUrl(1), "--com2", simUrl(2)};
  for (const auto& a : technician()) args.push_back(a);
  const auto console = runConsole(args, kInsertAndRemove);
  EXPECT_EQ(console->exitCode(), 0) << console->err();
  EXPECT_EQ(console->err(), "");
  EXPECT_EQ(console->out(), RunSonaria({"--fast"}, kInsertAndRemove).out);
  const std::string& e = sim_->out();
  EXPECT_NE(e.find("COM1 client 127.0.0.1:"), std::string::npos) << e;
  EXPECT_NE(e.find(" (certificate O=Service,CN=tech1) connected"), std::string::npos) << e;
  EXPECT_NE(e.find("CD 5 put into slot 5"), std::string::npos) << e;
}

// Every refusal ends the console before it starts, with exit code 2 and one
// line naming the line, the URL and the reason; the sim saw no byte of the
// console's.
TEST_F(TlsLine, RefusesBeforeAnythingStarts) {
  struct Case {
    const char* what;
    std::function<std::string()> server;  // sets up the far end; returns the URL
    std::vector<std::string> options;
    std::string reason;  // PORT: the server's
  };
  const std::string ca = certs_["ca.pem"], tech = certs_["tech.pem"], techKey = certs_["tech.key"];
  auto sim = [&] {
    if (!sim_) startSim();
    return simUrl(1);
  };
  auto testServer = [&](const std::string& cert, const std::vector<std::string>& extra = {}) {
    return [=, this] { return "rfc2217s://127.0.0.1:" + std::to_string(startTestServer(cert, extra)); };
  };
  SilentListener silent;
  auto silentServer = [&] { return "rfc2217s://127.0.0.1:" + std::to_string(silent.port()); };
  auto plainToTls = [=, this](const std::string& scheme) {
    return [=, this] { return scheme + "://127.0.0.1:" + std::to_string(startTestServer("server")); };
  };
  auto plainSim = [&] {
    const int port = startOther(SONARIA_SIM_BINARY, {"--listen", "PORT"});
    return "rfc2217s://127.0.0.1:" + std::to_string(port);
  };
  const std::string noClientCert =
      "the server wants a client certificate and none was given (--tls-cert FILE --tls-key FILE), or offers no TLS "
      "1.2 or later";
  const std::vector<Case> cases = {
      {"no client certificate", sim, {"--tls-ca", ca}, noClientCert},
      {"no client certificate, TLS 1.2",
       testServer("server", {"-Verify", "1", "-CAfile", ca, "-tls1_2"}),
       {"--tls-ca", ca},
       noClientCert},
      {"a client certificate from another CA",
       sim,
       {"--tls-ca", ca, "--tls-cert", certs_["rogue.pem"], "--tls-key", certs_["rogue.key"]},
       "the server refused the console's certificate (--tls-cert), or offers no TLS 1.2 or later"},
      {"untrusted: the system's store does not know the test CA",
       sim,
       {"--tls-cert", tech, "--tls-key", techKey},
       "the server's certificate is not from a CA this console trusts (the system's, or the one --tls-ca names), "
       "or is not valid yet"},
      {"untrusted: another CA named",
       sim,
       {"--tls-ca", certs_["rogue-ca.pem"], "--tls-cert", tech, "--tls-key", techKey},
       "the server's certificate is not from a CA this console trusts (the system's, or the one --tls-ca names), "
       "or is not valid yet"},
      {"expired", testServer("expired"), {"--tls-ca", ca}, "the server's certificate has expired"},
      {"made out to another host",
       testServer("other"),
       {"--tls-ca", ca},
       "the server's certificate is not made out to 127.0.0.1"},
      {"a plain RFC 2217 server",
       plainSim,
       {"--tls-ca", ca},
       "the server does not speak TLS (for a plain server, use rfc2217://)"},
      {"self-signed",
       testServer("self"),
       {"--tls-ca", ca},
       "the server's certificate is not from a CA this console trusts (the system's, or the one --tls-ca names), "
       "or is not valid yet"},
      {"from a CA the console was not given",
       testServer("rogue"),
       {"--tls-ca", ca},
       "the server's certificate is not from a CA this console trusts (the system's, or the one --tls-ca names), "
       "or is not valid yet"},
      {"a certificate chain of 215 KB",
       testServer("server", {"-cert_chain", certs_["big-chain.pem"]}),
       {"--tls-ca", ca},
       "the server's certificate chain is larger than the console takes (100 KB)"},
      {"a server that never answers the handshake",
       silentServer,
       {"--tls-ca", ca},
       "no TLS answer within 5 s (does the server speak TLS?)"},
      {"rfc2217:// to a TLS server", plainToTls("rfc2217"), {}, "the server speaks TLS; use rfc2217s://127.0.0.1:PORT"},
      {"a key file that cannot be read",
       sim,
       {"--tls-ca", ca, "--tls-cert", tech, "--tls-key", certs_["none.key"]},
       "cannot read the key file " + certs_["none.key"] + ": No such file or directory"},
      {"a key that is not the certificate's",
       sim,
       {"--tls-ca", ca, "--tls-cert", tech, "--tls-key", certs_["other.key"]},
       "the key in " + certs_["other.key"] + " does not belong to the certificate in " + tech},
      {"a certificate file that is a key",
       sim,
       {"--tls-ca", ca, "--tls-cert", techKey, "--tls-key", techKey},
       "the certificate file " + techKey + " holds no PEM certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = c.server();
    ASSERT_NE(url.substr(url.size() - 2), ":0");
    std::vector<std::string> args = {"--com1", url};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::string reason = c.reason;
    if (const size_t at = reason.find("PORT"); at != std::string::npos)
      reason.replace(at, 4, url.substr(url.rfind(':') + 1));
    const auto started = std::chrono::steady_clock::now();
    const auto console = runConsole(args);
    // Within the connect time limit (5 s), whatever the server does.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(8000));
    EXPECT_EQ(console->exitCode(), 2);
    EXPECT_EQ(console->err(), "sonaria: cannot connect COM1 to " + url + ": " + reason + "\n");
    EXPECT_EQ(console->out(), "");
    if (other_) {
      other_->sendSignal(SIGTERM);
      other_->until([&] { return other_->done(); }, 5000);
      other_.reset();
    }
  }
  // The console sent nothing on a line it refused: no setting, no byte.
  // (The sim may have seen a handshake through: the console judges the
  // server's certificate at its end.)
  ASSERT_TRUE(sim_);
  sim_->poll(100);
  for (const char* sent : {"program set", "frame", "DTR", "client says"})
    EXPECT_EQ(sim_->out().find(sent), std::string::npos) << sim_->out();
}

// A server that lets the console in and closes at once (the line in use)
// is not taken for one that refused its certificate.
TEST_F(TlsLine, ALineInUseIsSaidSo) {
  startSim();
  std::vector<std::string> args = {"--com1", simUrl(1)};
  for (const auto& a : technician()) args.push_back(a);
  Program holder(SONARIA_BINARY, args);
  ASSERT_TRUE(testing_support::ServeUntil(
      {&holder, sim_.get()}, [&] { return sim_->out().find("frame") != std::string::npos; }, 10000))
      << sim_->out();
  const auto second = runConsole(args);
  EXPECT_EQ(second->exitCode(), 2);
  EXPECT_EQ(second->err(), "sonaria: cannot connect COM1 to " + simUrl(1) +
                               ": the server closed the connection at once (is the line in use?)\n");
  holder.closeInput();
  ASSERT_TRUE(testing_support::ServeUntil(
      {&holder, sim_.get()}, [&] { return holder.done(); }, 10000));
}

// A key file other users can read is used, with a warning; the server's
// name may be its DNS name as well as its address.
TEST_F(TlsLine, WarnsOfAKeyOthersCanRead) {
  startSim();
  const std::string key = certs_["open.key"];
  std::filesystem::copy_file(certs_["tech.key"], key);
  chmod(key.c_str(), 0644);
  const std::string url = "rfc2217s://localhost:" + std::to_string(simPort_);
  const auto console =
      runConsole({"--com1", url, "--tls-ca", certs_["ca.pem"], "--tls-cert", certs_["tech.pem"], "--tls-key", key});
  EXPECT_EQ(console->exitCode(), 255) << console->err();
  EXPECT_EQ(console->err(), "sonaria: COM1 (" + url + "): the key file " + key +
                                " can be read by other users; chmod 600 it\nsonaria: end of input\n");
}

// The sim refuses what it cannot serve with before it listens.
TEST_F(TlsLine, SimRefusesBadFiles) {
  const std::string cert = certs_["server.pem"];
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--listen", "0", "--tls-cert", cert},
       2,
       "sonaria-sim: serving TLS needs both --tls-cert FILE and --tls-key FILE\n"},
      {{"--link", certs_.dir(), "--tls-cert", cert, "--tls-key", certs_["server.key"]},
       2,
       "sonaria-sim: --tls-cert, --tls-key and --tls-ca go with --listen\n"},
      {{"--listen", "0", "--tls-cert", cert, "--tls-key", certs_["tech.key"]},
       1,
       "sonaria-sim: cannot serve TLS on 127.0.0.1:0: the key in " + certs_["tech.key"] +
           " does not belong to the certificate in " + cert + "\n"},
  };
  for (const Case& c : cases) {
    const auto r = testing_support::RunProgram(SONARIA_SIM_BINARY, c.args, "");
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
}

// ---- Through the terminal-server daemon ---------------------------------------

// sonaria-sim --link DIR behind the daemon, whose accepters speak TLS and
// let in a client whose certificate's common name has a folder in the
// daemon's auth folder with the CA's certificate in it.
class TlsTerminalServer : public TlsLine {
 protected:
  void SetUp() override {
    TlsLine::SetUp();
    if (IsSkipped()) return;
    daemon_ = FindProgram({"/usr/sbin/ser2net", "/usr/bin/ser2net"});
    if (daemon_.empty()) GTEST_SKIP() << "ser2net is not installed (Debian package ser2net)";
    const std::string allowed = certs_["auth/tech1/allowed_certs"];
    std::filesystem::create_directories(allowed);
    std::filesystem::copy_file(certs_["ca.pem"], allowed + "/ca.pem");
    ASSERT_EQ(std::system(("openssl rehash '" + allowed + "' 2>/dev/null").c_str()), 0);
    sim_ = std::make_unique<Program>(SONARIA_SIM_BINARY, std::vector<std::string>{"--link", certs_["links"]});
    ASSERT_TRUE(sim_->until([&] { return sim_->out().find("ready:") != std::string::npos; }, 5000)) << sim_->err();
    for (int attempt = 0; attempt < 5 && !daemonUp(); ++attempt) startDaemon();
    ASSERT_TRUE(daemonUp()) << daemonOutput_;
  }
  std::string url(int com) const { return "rfc2217s://127.0.0.1:" + std::to_string(ports_[com - 1]); }

 private:
  void startDaemon() {
    other_.reset();
    ports_[0] = UnusedPort();
    do ports_[1] = UnusedPort();
    while (ports_[1] == ports_[0]);
    std::ofstream yaml(certs_["ser2net.yaml"]);
    for (int com = 1; com <= 2; ++com)
      yaml << "connection: &com" << com << "\n"
           << "  accepter: telnet(rfc2217),ssl(key=" << certs_["server.key"] << ",cert=" << certs_["server.pem"]
           << ",clientauth),tcp,127.0.0.1," << ports_[com - 1] << "\n"
           << "  connector: serialdev," << certs_["links/com"] << com << ",1200n81,local\n"
           << "  options:\n"
           << "    mdns: false\n"
           << "    authdir: " << certs_["auth"] << "\n";
    yaml.close();
    other_ = std::make_unique<Program>(
        daemon_, std::vector<std::string>{"-n", "-c", certs_["ser2net.yaml"], "-P", certs_["ser2net.pid"]});
    other_->until([&] { return daemonUp() || other_->exited(); }, 5000);
    daemonOutput_ = other_->out() + other_->err();
  }
  bool daemonUp() const { return other_ && !other_->exited() && Listening(ports_[0]) && Listening(ports_[1]); }

  std::string daemon_, daemonOutput_;
  int ports_[2] = {0, 0};
};

TEST_F(TlsTerminalServer, StartUpInsertAndRemoveAsInFastMode) {
  std::vector<std::string> args = {"--com1", url(1), "--com2", url(2)};
  for (const auto& a : technician()) args.push_back(a);
  const auto console = runConsole(args, kInsertAndRemove);
  EXPECT_EQ(console->exitCode(), 0) << console->err();
  EXPECT_EQ(console->out(), RunSonaria({"--fast"}, kInsertAndRemove).out);
  // A pty has no modem lines: at most that is said, once a line.
  std::istringstream notes(console->err());
  for (std::string note; std::getline(notes, note);)
    EXPECT_NE(note.find("): the server does not confirm DTR and RTS"), std::string::npos) << note;
  const std::string& e = sim_->out();
  EXPECT_NE(e.find("CD 5 put into slot 5"), std::string::npos) << e;
  EXPECT_NE(e.find("COM2 program set 38400 8N1\n"), std::string::npos) << e;
}

TEST_F(TlsTerminalServer, RefusesAConsoleWithoutACertificate) {
  const auto console = runConsole({"--com1", url(1), "--com2", url(2), "--tls-ca", certs_["ca.pem"]});
  EXPECT_EQ(console->exitCode(), 2);
  EXPECT_EQ(console->err(), "sonaria: cannot connect COM1 to " + url(1) +
                                ": the server wants a client certificate and none was given (--tls-cert FILE "
                                "--tls-key FILE), or offers no TLS 1.2 or later\n");
  EXPECT_EQ(sim_->out().find("program set"), std::string::npos) << sim_->out();
}

// The daemon's certificate from a CA the console was not given is told as
// such, and a plain URL to its TLS accepter is told to use TLS.
TEST_F(TlsTerminalServer, TellsAForeignCaAndAPlainUrl) {
  struct Case {
    std::string url;
    std::vector<std::string> options;
    std::string reason;
  };
  const std::string plain = "rfc2217://127.0.0.1:" + url(1).substr(url(1).rfind(':') + 1);
  const std::vector<Case> cases = {
      {url(1),
       {"--tls-ca", certs_["rogue-ca.pem"], "--tls-cert", certs_["tech.pem"], "--tls-key", certs_["tech.key"]},
       "the server's certificate is not from a CA this console trusts (the system's, or the one --tls-ca names), "
       "or is not valid yet"},
      {plain, {}, "the server speaks TLS; use " + url(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> args = {"--com1", c.url};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto console = runConsole(args);
    EXPECT_EQ(console->exitCode(), 2);
    EXPECT_EQ(console->err(), "sonaria: cannot connect COM1 to " + c.url + ": " + c.reason + "\n");
  }
  EXPECT_EQ(sim_->out().find("program set"), std::string::npos) << sim_->out();
}

// A technician's access is taken away by removing the folder of the
// certificate's name: the next connection is refused.
TEST_F(TlsTerminalServer, RefusesATechnicianWhoseFolderIsGone) {
  std::filesystem::remove_all(certs_["auth/tech1"]);
  std::vector<std::string> args = {"--com1", url(1), "--com2", url(2)};
  for (const auto& a : technician()) args.push_back(a);
  const auto console = runConsole(args);
  EXPECT_EQ(console->exitCode(), 2);
  EXPECT_EQ(console->err(), "sonaria: cannot connect COM1 to " + url(1) +
                                ": the server refused the console's certificate (--tls-cert), or offers no TLS 1.2 "
                                "or later\n");
}

}  // namespace
