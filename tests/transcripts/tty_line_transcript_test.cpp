// The whole program on real ttys, in paced time: COM1 and COM2 on kernel
// ptys whose far ends the test plays itself, or sonaria-sim behind them.
// These runs take seconds each, so there are only a few.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/lines/tty_line.h"
#include "support/program.h"
#include "support/test_pty.h"

using testing_support::MonotonicMs;
using testing_support::RunSonaria;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kEsc = "\x1b";
const std::string kMainMenu = "Hauptmen\xC3\xBC";
constexpr uint8_t kScanOrder[14] = {0xA0, 0xA2, 0xA3, 0xA1, 0xA5, 0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC4, 0xB0, 0xD0, 0x90};

using Pty = testing_support::TestPty;

std::string Hex2(uint8_t v) {
  static const char* hex = "0123456789ABCDEF";
  return {hex[v >> 4], hex[v & 15]};
}

// The program with both COM ports on the test's ptys, the console on a pipe
// or on a pty of its own, and the test playing the module bus and the drive.
class Session {
 public:
  // `closed`: a standard descriptor the program starts without (-1: none).
  void start(bool consoleOnPty, bool errorsOnConsole = false, int closed = -1) {
    testing_support::RunOptions options;
    options.terminal = consoleOnPty;
    options.errorsOnTerminal = errorsOnConsole;
    options.closed = closed;
    program_ = std::make_unique<testing_support::Program>(
        SONARIA_BINARY, std::vector<std::string>{"--com1", com1.path, "--com2", com2.path}, options);
    ASSERT_TRUE(program_->started());
  }

  void keys(const std::string& k) { program_->write(k); }
  // On a pipe an ESC is told from a sequence by what follows: the end of input.
  void closeInput() { program_->closeInput(); }

  // Serves the lines and reads the program's output until `done` holds.
  bool until(const std::function<bool()>& done, int timeoutMs) {
    const int64_t deadline = MonotonicMs() + timeoutMs;
    while (!done()) {
      const int64_t left = deadline - MonotonicMs();
      if (left <= 0) return false;
      for (auto it = later_.begin(); it != later_.end();) {
        if (it->first <= MonotonicMs()) {
          send(com1, it->second);
          it = later_.erase(it);
        } else {
          ++it;
        }
      }
      pollfd lines[2] = {{com1.master.get(), POLLIN, 0}, {com2.master.get(), POLLIN, 0}};
      program_->poll(static_cast<int>(std::min<int64_t>(left, 20)), lines);
      char buf[4096];
      if (lines[0].revents & POLLIN) {
        const ssize_t n = read(com1.master.get(), buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) busByte(static_cast<uint8_t>(buf[i]));
      }
      if (lines[1].revents & POLLIN) {
        const ssize_t n = read(com2.master.get(), buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) driveBytes.push_back(static_cast<uint8_t>(buf[i]));
      }
    }
    return true;
  }
  bool shown(const std::string& text, int timeoutMs = 15000) {
    return until([&] { return out().find(text) != std::string::npos; }, timeoutMs);
  }
  bool exited(int timeoutMs) {
    return until([&] { return program_->done(); }, timeoutMs);
  }
  int exitCode() const { return program_->exitCode(); }
  const std::string& out() const { return program_->out(); }
  const std::string& err() const { return program_->err(); }
  termios console() const { return program_->terminalSettings(); }
  termios consoleBefore() const { return program_->terminalAtStart(); }

  static void send(const Pty& pty, const std::string& bytes) { pty.write(bytes); }
  // What a module with bytes 3-4 and 7-8 of its own answers: XON, XOFF, CR, LF.
  static std::string Answer(const Bytes& frame) { return Hex2(frame[0]) + "\x11\x13" + Hex2(frame[1]) + "\r\n"; }

  Pty com1, com2;
  std::vector<Bytes> frames;
  std::vector<int64_t> frameTimes;  // wall clock ms of each frame's end byte
  Bytes driveBytes;
  // Each complete frame goes here; unless it returns false it is answered at once.
  std::function<bool(const Bytes& frame)> onFrame;

  void answerLater(int64_t atMs, const std::string& bytes) { later_.emplace_back(atMs, bytes); }

 private:
  void busByte(uint8_t b) {
    partial_.push_back(b);
    if (partial_.size() < 4 || partial_.size() != static_cast<size_t>(partial_[2]) + 4u) return;
    frames.push_back(partial_);
    frameTimes.push_back(MonotonicMs());
    partial_.clear();
    if (!onFrame || onFrame(frames.back())) send(com1, Answer(frames.back()));
  }

  std::unique_ptr<testing_support::Program> program_;
  Bytes partial_;
  std::vector<std::pair<int64_t, std::string>> later_;
};

void ExpectRaw(const termios& t, speed_t speed, const char* which) {
  EXPECT_EQ(cfgetospeed(&t), speed) << which;
  EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB), static_cast<tcflag_t>(CS8)) << which;
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << which;
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u) << which;
  EXPECT_EQ(t.c_oflag & OPOST, 0u) << which;
}

TEST(TtyLineTranscript, TheScanTheDriveAndALateMotorOverScriptedPtys) {
  Session s;
  s.start(false);
  ASSERT_TRUE(s.shown(kMainMenu)) << s.out() << s.err();

  ASSERT_GE(s.frames.size(), 14u);
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(s.frames[i], (Bytes{kScanOrder[i], 0x04, 0x00, 0x02})) << i;
  EXPECT_NE(s.out().find("Bytes : 65 48 17 19 48 52 13 10 Teller gefunden"), std::string::npos) << s.out();
  EXPECT_NE(s.out().find("Bytes : 57 48 17 19 48 52 13 10 IO gefunden"), std::string::npos);
  ExpectRaw(s.com1.settings(), B9600, "COM1");
  ExpectRaw(s.com2.settings(), B38400, "COM2");

  // The drive's time lines, read by their columns whatever else they say.
  s.keys("15");
  ASSERT_TRUE(s.shown("9. Tracksinfo"));
  s.keys("8");
  ASSERT_TRUE(s.until([&] { return !s.driveBytes.empty(); }, 5000));
  EXPECT_EQ(s.driveBytes, Bytes{'T'});
  Session::send(s.com2, "Laufzeit\rxxxxxxxx 07yyy\rIndex  :  1\r......  3\rSek  : 42\r");
  ASSERT_TRUE(s.shown("Sekunden : 42\r\n")) << s.out();
  EXPECT_NE(s.out().find("xxxxxxxx 07yyy\r\r\n"), std::string::npos) << "each line is echoed";
  EXPECT_NE(s.out().find("Aktueller Track : 7\r\nAktueller Index : 1\r\nMinuten : 3\r\nSekunden : 42\r\n"),
            std::string::npos)
      << s.out();

  // A motor's answer 8 s late still counts.
  const size_t before = s.frames.size();
  s.onFrame = [&](const Bytes& frame) {
    if (frame != Bytes{0xA0, 0x01, 0x00, 0x02}) return true;
    s.answerLater(MonotonicMs() + 8000, Session::Answer(frame));
    return false;
  };
  s.keys(kEsc + "13");
  ASSERT_TRUE(s.shown("1. Referenzposition anfahren"));
  s.keys("1");
  ASSERT_TRUE(s.shown("Referenzposition gefunden", 20000)) << s.out().substr(s.out().size() - 300);
  ASSERT_EQ(s.frames.size(), before + 1);
  EXPECT_GE(MonotonicMs() - s.frameTimes.back(), 8000);

  s.keys(kEsc + kEsc + kEsc);
  s.closeInput();
  ASSERT_TRUE(s.exited(5000));
  EXPECT_EQ(s.exitCode(), 0) << s.err();
  EXPECT_TRUE(s.com1.settings().c_lflag & ICANON) << "COM1 released as it was found";
  EXPECT_TRUE(s.com2.settings().c_lflag & ICANON) << "COM2 released as it was found";
}

TEST(TtyLineTranscript, ClosingComOneAtAMenuEndsTheProgramAndRestoresTheTerminal) {
  Session s;
  s.start(true);
  ASSERT_TRUE(s.shown(kMainMenu)) << s.out() << s.err();
  EXPECT_EQ(s.console().c_lflag & ICANON, 0u) << "the console is raw while the program runs";
  const std::string path = s.com1.path;
  s.com1.master.reset();
  s.com1.slave.reset();
  const int64_t closed = MonotonicMs();
  ASSERT_TRUE(s.exited(3000)) << s.err();
  EXPECT_LE(MonotonicMs() - closed, 2000);
  EXPECT_EQ(s.exitCode(), 255);
  EXPECT_NE(s.err().find("sonaria: COM1 (" + path + ") has gone away: "), std::string::npos) << s.err();
  const termios after = s.console();
  testing_support::ExpectSameTerminal(after, s.consoleBefore());
}

TEST(TtyLineTranscript, DevicesThatCannotBeUsedStopBeforeAnythingStarts) {
  const auto missing = RunSonaria({"--com1", "/nonexistent/ttyUSB0"}, "");
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.err, "sonaria: cannot open COM1 device /nonexistent/ttyUSB0: No such file or directory\n");
  EXPECT_EQ(missing.out, "");
  Pty pty;
  const auto twice = RunSonaria({"--com1", pty.path, "--com2", pty.path}, "");
  EXPECT_EQ(twice.exitCode, 2);
  EXPECT_EQ(twice.err, "sonaria: --com1 and --com2 name the same device\n");
  const auto fast = RunSonaria({"--fast", "--com2", pty.path}, "");
  EXPECT_EQ(fast.exitCode, 2);
  EXPECT_NE(fast.err.find("--fast cannot be used with a host line"), std::string::npos);
}

// Descriptors 0-2 and one for each tty: with one fewer the second tty cannot
// be opened, with none to spare the lines cannot be watched. Either stops the
// program before anything starts.
TEST(TtyLineTranscript, RunningOutOfDescriptorsStopsBeforeAnythingStarts) {
  Pty com1, com2;
  const std::string emfile = std::strerror(EMFILE);
  const struct {
    int limit;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {4, {"--com1", com1.path, "--com2", com2.path}, "sonaria: cannot open COM2 device " + com2.path + ": " + emfile},
      {5, {"--com1", com1.path, "--com2", com2.path}, "sonaria: cannot watch the serial lines: " + emfile},
      {4, {"--com1", com1.path}, "sonaria: cannot watch the serial lines: " + emfile},
  };
  for (const auto& c : cases) {
    testing_support::RunOptions options;
    options.fdLimit = c.limit;
    const auto r = RunSonaria(c.args, "", options);
    EXPECT_EQ(r.exitCode, 2) << c.err;
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(TtyLineTranscript, DevicesThatAreInUseAreRefusedWithWhatIsKnown) {
  // Another console holds the lock: root gets past the exclusive mark, not past this.
  Pty locked;
  const int other = open(locked.path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  const auto refused = RunSonaria({"--com1", locked.path}, "");
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(refused.err, "sonaria: cannot open COM1 device " + locked.path +
                             ": another program holds a lock on it (is another console using it?)\n");
  close(other);

  // The exclusive mark left behind: what the kernel says, and what it can mean.
  // Root would pass it, so the program runs as nobody then.
  Pty marked;
  ASSERT_EQ(ioctl(marked.slave.get(), TIOCEXCL), 0);
  ASSERT_EQ(chmod(marked.path.c_str(), 0666), 0);
  // A build under a directory only root may enter (root's home) is out of
  // nobody's reach: nobody runs a copy of the program in a directory of its own.
  namespace fs = std::filesystem;
  char dirTemplate[] = "/tmp/sonaria-nobody-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const fs::path dir = dirTemplate;
  const std::string program = (dir / "sonaria").string();
  fs::copy_file(SONARIA_BINARY, program);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(126);
    dup2(err[1], 2);
    execl(program.c_str(), program.c_str(), "--com2", marked.path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err[1]);
  std::string message;
  char buf[512];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  fs::remove_all(dir);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2);
  EXPECT_EQ(message, "sonaria: cannot open COM2 device " + marked.path + ": " + std::strerror(EBUSY) +
                         " (it is marked for exclusive use: another program has it open, or one that ended "
                         "without releasing it left the mark)\n");
}

TEST(TtyLineTranscript, AClosedStandardDescriptorIsNotTakenByADevice) {
  // Standard error closed: COM1 would be descriptor 2, the program's remarks on the bus.
  Session s;
  s.start(false, false, 2);
  ASSERT_TRUE(s.until([&] { return s.frames.size() >= 14; }, 15000)) << s.err();
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(s.frames[i], (Bytes{kScanOrder[i], 0x04, 0x00, 0x02})) << i;
}

TEST(TtyLineTranscript, ModemLineNotesStandOnLinesOfTheirOwnAfterTheClearScreen) {
  Session s;
  s.start(true, true);
  ASSERT_TRUE(s.shown(kMainMenu)) << s.out();
  const std::string& out = s.out();
  const size_t clear = out.rfind("\x1b[2J");
  ASSERT_NE(clear, std::string::npos);
  for (const Pty* pty : {&s.com1, &s.com2}) {
    const std::string com = pty == &s.com1 ? "COM1" : "COM2";
    SCOPED_TRACE(com);
    const size_t at = out.find("sonaria: " + com + " (" + pty->path + ") has no modem control lines");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GT(at, clear) << "not erased by the clear screen";
    const std::string before = out.substr(at - 2, 2);
    EXPECT_TRUE(before == "\r\n" || before == "\n\r") << "on a line of its own: " << out.substr(at - 40, 60);
    const size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(out.substr(end - 1, 1), "\r") << "and nothing of the dialogue after it";
  }
}

// ---- The console on a terminal of its own --------------------------------------
// The built-in machine in paced time; the pty is the controlling terminal of
// the program's own session, as under tmux or ssh: a process group no shell
// continues after a stop.

std::unique_ptr<testing_support::Program> OnTerminal(bool outputOnPipe) {
  testing_support::RunOptions options;
  options.terminal = true;
  options.outputOnPipe = outputOnPipe;
  options.deadlineMs = 30000;
  auto program = std::make_unique<testing_support::Program>(SONARIA_BINARY, std::vector<std::string>{}, options);
  EXPECT_TRUE(program->started());
  return program;
}

TEST(ConsoleTerminal, OutputIntoAClosedPipeEndsTheProgramWithTheTerminalAsItWas) {
  auto run = OnTerminal(true);  // sonaria | head -c 100
  ASSERT_TRUE(run->until([&] { return run->out().size() >= 100; }, 15000)) << run->err();
  run->closeOutput();
  run->write("1");
  ASSERT_TRUE(run->until([&] { return run->done(); }, 10000)) << run->err();
  EXPECT_EQ(run->exitCode(), 255);
  EXPECT_EQ(run->err(), "sonaria: cannot write standard output: " + std::string(std::strerror(EPIPE)) + "\n");
  testing_support::ExpectSameTerminal(run->terminalSettings(), run->terminalAtStart());
}

TEST(ConsoleTerminal, CtrlBackslashAtAMenuEndsTheProgramWithTheTerminalAsItWas) {
  auto run = OnTerminal(false);
  ASSERT_TRUE(run->until([&] { return run->out().find(kMainMenu) != std::string::npos; }, 15000)) << run->err();
  run->write("\x1c");
  ASSERT_TRUE(run->until([&] { return run->done(); }, 10000)) << run->err();
  EXPECT_EQ(run->exitCode(), 255);
  EXPECT_EQ(run->err(), "sonaria: stopped by SIGQUIT\n");
  testing_support::ExpectSameTerminal(run->terminalSettings(), run->terminalAtStart());
}

TEST(ConsoleTerminal, CtrlZWithNoShellToStopForKeepsRawMode) {
  auto run = OnTerminal(false);
  ASSERT_TRUE(run->until([&] { return run->out().find(kMainMenu) != std::string::npos; }, 15000)) << run->err();
  run->write("\x1a");
  // The kernel drops the stop; a key typed after the handler has run (a
  // moment to settle, no timing checked) is still one key, unechoed.
  run->until([] { return false; }, 200);
  run->write("1");
  ASSERT_TRUE(run->until([&] { return run->out().find("Haupt-Debugmen\xC3\xBC") != std::string::npos; }, 5000))
      << run->out();
  EXPECT_EQ(run->terminalSettings().c_lflag & (ICANON | ECHO), 0u);
  run->write("\x03");
  ASSERT_TRUE(run->until([&] { return run->done(); }, 10000));
  EXPECT_EQ(run->exitCode(), 255);
  testing_support::ExpectSameTerminal(run->terminalSettings(), run->terminalAtStart());
}

TEST(ConsoleTerminal, AfterCtrlZTheConsoleShowsAgainWhereItStands) {
  auto run = OnTerminal(false);
  ASSERT_TRUE(run->until([&] { return run->out().find(kMainMenu) != std::string::npos; }, 15000)) << run->err();
  const std::string heading = "Motorsteuerung Teller Position : 0";
  const std::string prompt = "Anzahl Vorw\xC3\xA4rtschritte : 12";
  run->write("1132");
  run->write("12");  // typed, not yet ended
  ASSERT_TRUE(run->until([&] { return run->out().find(prompt) != std::string::npos; }, 5000)) << run->out();
  const size_t before = run->out().size();
  run->write("\x1a");
  ASSERT_TRUE(run->until([&] { return run->out().find(prompt, before) != std::string::npos; }, 5000))
      << run->out().substr(before);
  const std::string again = run->out().substr(before);
  // The heading, the entries and the prompt with what was typed, in order.
  const size_t h = again.find(heading), e = again.find("1. Referenzposition anfahren"), p = again.find(prompt);
  EXPECT_LT(h, e) << again;
  EXPECT_LT(e, p) << again;
  EXPECT_EQ(again.find("Motormen"), std::string::npos) << "from the last heading only: " << again;
  // The line typed before the stop is still the line being typed.
  run->write("3\r");
  ASSERT_TRUE(run->until([&] { return run->out().find("Position : 123") != std::string::npos; }, 5000))
      << run->out().substr(before);
  run->write("\x03");
  ASSERT_TRUE(run->until([&] { return run->done(); }, 10000));
}

// ---- Against sonaria-sim ------------------------------------------------------

struct SimRun {
  testing_support::RunResult program;
  std::string events;  // sonaria-sim's event lines
  std::string state;   // its state at the end
  bool linksRemoved = false;
};

// One fresh sonaria-sim, the program against it with `input`, then SIGTERM.
SimRun RunAgainstSim(const std::vector<std::string>& machine, const std::string& input) {
  SimRun run;
  char dirTemplate[] = "/tmp/sonaria-sim-test-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  std::vector<std::string> args = {"--link", dir + "/links", "--sim-state"};
  args.insert(args.end(), machine.begin(), machine.end());
  testing_support::Program sim(SONARIA_SIM_BINARY, args);
  EXPECT_TRUE(sim.until([&] { return sim.out().find("ready:") != std::string::npos; }, 5000)) << sim.err();

  // Both served at once, so neither waits on output the test has not read.
  testing_support::Program program(SONARIA_BINARY, {"--com1", dir + "/links/com1", "--com2", dir + "/links/com2"});
  program.write(input);
  program.closeInput();
  while (!program.done()) {
    program.poll(10);
    sim.poll(0);
  }
  run.program = program.finish();
  sim.sendSignal(SIGTERM);
  EXPECT_TRUE(sim.until([&] { return sim.done(); }, 5000));
  EXPECT_EQ(sim.exitCode(), 0);
  run.events = sim.out();
  run.state = sim.err();
  struct stat st {};
  // The sim made links/: it takes that away too.
  run.linksRemoved = lstat((dir + "/links").c_str(), &st) != 0;
  rmdir((dir + "/links").c_str());
  rmdir(dir.c_str());
  return run;
}

TEST(TtyLineSimTranscript, TheScanAndEscapeAsInFastMode) {
  const SimRun run = RunAgainstSim({}, kEsc);
  EXPECT_EQ(run.program.exitCode, 0) << run.program.err;
  EXPECT_EQ(run.program.out, RunSonaria({"--fast"}, kEsc).out);
  EXPECT_NE(run.events.find("COM1 program set 9600 8N1\n"), std::string::npos) << run.events;
  EXPECT_NE(run.events.find(" frame A0 04 00 02\n"), std::string::npos);
  EXPECT_NE(run.events.find(" reply 90IO0400\n"), std::string::npos);
  EXPECT_TRUE(run.linksRemoved);
}

TEST(TtyLineSimTranscript, InsertingCdFiveAsInFastMode) {
  const std::string keys = "22"
                           "5\n" +
                           kEsc;
  const SimRun run = RunAgainstSim({}, keys);
  EXPECT_EQ(run.program.exitCode, 0) << run.program.err;
  EXPECT_EQ(run.program.out, RunSonaria({"--fast"}, keys).out);
  EXPECT_NE(run.state.find("\"drive\":{\"tray\":\"closed\",\"disc\":5,\"playing\":true"), std::string::npos)
      << run.state;
  EXPECT_NE(run.state.find("\"slots\":[1,2,3,4,null,6,7,8,9,10,11,12],\"gripper\":null"), std::string::npos);
  EXPECT_NE(run.events.find("CD 5 taken from slot 5"), std::string::npos) << run.events;
  EXPECT_NE(run.events.find("CD drive: reply \"Wiedergabe Titel 01\""), std::string::npos) << run.events;
}

// No DTR crosses a pty: after the silent module the bus comes back in step by
// the drain alone. The console knows the sim's links: no note on modem lines
// it was never going to have.
TEST(TtyLineSimTranscript, AnAbsentMotorAsInFastMode) {
  const std::string keys = "j" + kEsc;
  const SimRun run = RunAgainstSim({"--absent", "A2"}, keys);
  EXPECT_EQ(run.program.exitCode, 0) << run.program.err;
  EXPECT_EQ(run.program.out, RunSonaria({"--fast", "--absent", "A2"}, keys).out);
  EXPECT_NE(run.program.out.find("Schwenker nicht bereit !"), std::string::npos);
  EXPECT_NE(run.program.out.find("IO gefunden"), std::string::npos);
  EXPECT_EQ(run.program.err.find("modem control lines"), std::string::npos) << run.program.err;
  EXPECT_TRUE(run.linksRemoved);
}

}  // namespace
