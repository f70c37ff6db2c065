// The console through the terminal-server daemon (ser2net, as Debian ships
// it) in front of sonaria-sim's two ptys, the way a venue's computer serves a
// machine's two adapters. Skipped only where the daemon is not installed.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/net_ports.h"
#include "support/program.h"
#include "support/serve.h"

using testing_support::Listening;
using testing_support::MonotonicMs;
using testing_support::Program;
using testing_support::RunSonaria;
using testing_support::UnusedPort;

namespace {

const std::string kEsc = "\x1b";

std::string Daemon() {
  for (const char* path : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"})
    if (access(path, X_OK) == 0) return path;
  return {};
}

// sonaria-sim --link DIR, and the daemon serving DIR/com1 and DIR/com2 with
// RFC 2217 on two free ports.
class TerminalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = Daemon();
    if (daemon_.empty()) GTEST_SKIP() << "ser2net is not installed (Debian package ser2net): no daemon to test against";
    char dirTemplate[] = "/tmp/sonaria-ser2net-test-XXXXXX";
    dir_ = mkdtemp(dirTemplate);
    sim_ = std::make_unique<Program>(SONARIA_SIM_BINARY, std::vector<std::string>{"--link", dir_ + "/links"});
    ASSERT_TRUE(sim_->until([&] { return sim_->out().find("ready:") != std::string::npos; }, 5000)) << sim_->err();
    // The ports were free a moment ago; someone else may take one meanwhile.
    for (int attempt = 0; attempt < 5 && !daemonUp(); ++attempt) startDaemon();
    ASSERT_TRUE(daemonUp()) << daemonOutput_;
  }
  void TearDown() override {
    daemon_.clear();
    server_.reset();
    if (sim_) sim_->sendSignal(SIGTERM);
    if (sim_) sim_->until([&] { return sim_->done(); }, 5000);
    for (const char* f : {"/ser2net.yaml", "/ser2net.pid"}) unlink((dir_ + f).c_str());
    rmdir((dir_ + "/links").c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  std::string url(int com) const { return "rfc2217://127.0.0.1:" + std::to_string(ports_[com - 1]); }
  // Serves the sim and the daemon (their output goes nowhere else) and
  // `console` until `done`.
  bool serve(Program& console, const std::function<bool()>& done, int timeoutMs) {
    return testing_support::ServeUntil({&console, sim_.get(), server_.get()}, done, timeoutMs);
  }
  const std::string& simEvents() const { return sim_->out(); }

 private:
  void startDaemon() {
    server_.reset();
    ports_[0] = UnusedPort();
    do ports_[1] = UnusedPort();
    while (ports_[1] == ports_[0]);
    std::ofstream yaml(dir_ + "/ser2net.yaml");
    for (int com = 1; com <= 2; ++com)
      yaml << "connection: &com" << com << "\n"
           << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << ports_[com - 1]
           << "\n"
           // 1200 baud, so the speeds the sim sees can only be the console's.
           << "  connector: serialdev," << dir_ << "/links/com" << com << ",1200n81,local\n"
           << "  options:\n"
           << "    mdns: false\n";
    yaml.close();
    server_ = std::make_unique<Program>(
        daemon_, std::vector<std::string>{"-n", "-c", dir_ + "/ser2net.yaml", "-P", dir_ + "/ser2net.pid"});
    server_->until([&] { return daemonUp() || server_->exited(); }, 5000);
    daemonOutput_ = server_->out() + server_->err();
  }
  bool daemonUp() const { return server_ && !server_->exited() && Listening(ports_[0]) && Listening(ports_[1]); }

  std::string daemon_, dir_, daemonOutput_;
  std::unique_ptr<Program> sim_, server_;
  int ports_[2] = {0, 0};
};

// Start-up, CD 5 into the drive and back: the same console bytes as on the
// built-in machine, and the speeds the drivers set reached the ptys through
// the daemon's RFC 2217 (which opens them at 1200 baud).
TEST_F(TerminalServer, StartUpInsertAndRemoveAsInFastMode) {
  const std::string keys = "22"
                           "5\n"
                           "3"
                           "5\n" +
                           kEsc;
  Program console(SONARIA_BINARY, {"--com1", url(1), "--com2", url(2)});
  console.write(keys);
  console.closeInput();
  ASSERT_TRUE(serve(
      console, [&] { return console.done(); }, 120000))
      << console.out();
  EXPECT_EQ(console.exitCode(), 0) << console.err();
  EXPECT_EQ(console.out(), RunSonaria({"--fast"}, keys).out);
  // A pty has no modem lines: the daemon leaves DTR and RTS unanswered (or
  // answers otherwise, which is said once per line); nothing else is said.
  std::istringstream notes(console.err());
  size_t said = 0;
  for (std::string note; std::getline(notes, note); ++said)
    EXPECT_NE(note.find("): the server does not confirm DTR and RTS"), std::string::npos) << note;
  EXPECT_LE(said, 2u) << console.err();
  const std::string& e = simEvents();
  EXPECT_NE(e.find("CD 5 taken from slot 5"), std::string::npos) << e;
  EXPECT_NE(e.find("CD 5 put into slot 5"), std::string::npos) << e;
  EXPECT_NE(e.find("COM1 program set 9600 8N1\n"), std::string::npos) << e;
  EXPECT_NE(e.find("COM2 program set 38400 8N1\n"), std::string::npos) << e;
  EXPECT_EQ(e.find("program set 1200"), std::string::npos) << "a byte crossed before the console's setting:\n" << e;
}

// A session that ends as soon as it has started (its input closed before
// the menu), while the daemon still owes the answers to DTR and RTS: the
// program ends as without a network, and leaves nothing allocated behind
// (the sanitizer build fails the exit code otherwise).
TEST_F(TerminalServer, ASessionEndedEarlyEndsCleanly) {
  for (int run = 0; run < 3; ++run) {
    Program console(SONARIA_BINARY, {"--com1", url(1), "--com2", url(2)});
    console.closeInput();
    ASSERT_TRUE(serve(
        console, [&] { return console.done(); }, 30000))
        << console.out();
    EXPECT_EQ(console.exitCode(), 255) << console.err();
    const std::string& err = console.err();
    EXPECT_GE(err.size(), 22u);
    EXPECT_EQ(err.substr(err.size() - 22), "sonaria: end of input\n") << err;
    EXPECT_EQ(err.find("does not confirm"), std::string::npos) << err;
  }
}

}  // namespace
