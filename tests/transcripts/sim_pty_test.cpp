// sonaria-sim as its users meet it: its link directory, the signals that
// end it, the ptys it lends out, and its live view on a terminal.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/test_pty.h"

using testing_support::Program;
using testing_support::RunOptions;

namespace {

const std::string kLock = "/.sonaria-sim.lock";

// A fresh directory for each test. The destructor removes just the names a sim makes, and rmdir
// fails on a directory that is not empty, so a test that puts anything else in it must delete that
// itself.
struct LinkDir {
  LinkDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/sonaria-sim-links-XXXXXX";
    path = mkdtemp(name);
  }
  ~LinkDir() {
    for (const char* f : {"/com1", "/com2", "/.sonaria-sim.lock"}) unlink((path + f).c_str());
    rmdir(path.c_str());
  }
  std::string com1() const { return path + "/com1"; }
  std::string path;
};

// lstat looks at the link itself, so a link whose pty is gone still counts as existing. With stat,
// links left by a killed sim would seem to have vanished.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// readlink does not end its result with a zero byte, so the string is built from the returned
// length. A missing path, or one that is not a link, gives an empty string.
std::string LinkTarget(const std::string& link) {
  char target[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// A sim on `dir`, ready to be used: its links made (and its view drawn, on a terminal).
std::unique_ptr<Program> StartSim(const LinkDir& dir, bool onTerminal = false) {
  RunOptions options;
  options.terminal = onTerminal;
  options.deadlineMs = 30000;
  auto sim = std::make_unique<Program>(SONARIA_SIM_BINARY, std::vector<std::string>{"--link", dir.path}, options);
  // On a terminal the view's heading is the sign of readiness; on a pipe it is the "ready: " line.
  const char* ready = onTerminal ? "sonaria-sim  COM1" : "ready: ";
  EXPECT_TRUE(sim->until([&] { return sim->out().find(ready) != std::string::npos; }, 10000)) << sim->err();
  return sim;
}

TEST(SimLinks, ASecondSimIsRefusedWhileTheFirstLives) {
  LinkDir dir;
  auto first = StartSim(dir);
  const std::string target = LinkTarget(dir.com1());
  ASSERT_NE(target, "");
  RunOptions briefly;
  briefly.deadlineMs = 5000;  // a second sim that is not refused would run on
  const auto second = testing_support::RunProgram(SONARIA_SIM_BINARY, {"--link", dir.path}, "", briefly);
  EXPECT_EQ(second.exitCode, 1);
  // The text stops at "(pid " because the number differs from run to run.
  EXPECT_NE(second.err.find("sonaria-sim: " + dir.path + " is served by another sonaria-sim (pid "), std::string::npos)
      << second.err;
  EXPECT_EQ(LinkTarget(dir.com1()), target) << "the first sim's links stay";
  first->sendSignal(SIGTERM);
  EXPECT_EQ(first->finish().exitCode, 0);
}

TEST(SimLinks, OptionsTakeTheirValueAfterAnEqualsSignToo) {
  LinkDir dir;
  // 13 is just above the allowed range of 1 to 12.
  const auto bad = testing_support::RunProgram(SONARIA_SIM_BINARY, {"--link=" + dir.path, "--loaded=13"}, "");
  EXPECT_EQ(bad.exitCode, 2);
  // rfind at position 0 returns 0 only if the message opens with this text; whatever follows is
  // left unchecked.
  EXPECT_EQ(bad.err.rfind("sonaria-sim: --loaded needs a CD number 1..12\n", 0), 0u) << bad.err;
  const auto flag = testing_support::RunProgram(SONARIA_SIM_BINARY, {"--link=" + dir.path, "--sim-state=1"}, "");
  EXPECT_EQ(flag.err.rfind("sonaria-sim: --sim-state takes no value\n", 0), 0u) << flag.err;
  EXPECT_FALSE(Exists(dir.com1())) << "refused before anything was made";
}

TEST(SimLinks, EverySignalThatEndsTheSimTakesItsLinksAway) {
  // By default each of these signals would kill the process. Exit code 0 therefore shows that the
  // sim caught it and ended in its own way.
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM}) {
    SCOPED_TRACE(sig);
    LinkDir dir;
    auto sim = StartSim(dir);
    ASSERT_TRUE(Exists(dir.com1()));
    sim->sendSignal(sig);
    EXPECT_EQ(sim->finish().exitCode, 0) << sim->err();
    EXPECT_FALSE(Exists(dir.com1()));
    EXPECT_FALSE(Exists(dir.path + "/com2"));
    EXPECT_FALSE(Exists(dir.path + kLock));
    EXPECT_TRUE(Exists(dir.path)) << "a directory it found stays";
  }
}

TEST(SimLinks, ADirectoryTheSimMadeGoesWithItUnlessSomethingElseCameIn) {
  LinkDir parent;
  for (const bool other : {false, true}) {
    SCOPED_TRACE(other ? "with a file of someone else's" : "as the sim left it");
    // This path does not exist yet, so the sim has to create the directory itself, unlike in the
    // tests that hand it a ready LinkDir.
    const std::string made = parent.path + "/links";
    auto sim = std::make_unique<Program>(SONARIA_SIM_BINARY, std::vector<std::string>{"--link", made});
    ASSERT_TRUE(sim->until([&] { return sim->out().find("ready: ") != std::string::npos; }, 10000)) << sim->err();
    // Creates an empty file and closes it at once; its presence alone must keep the directory from
    // being removed.
    if (other) close(open((made + "/notes").c_str(), O_CREAT | O_WRONLY, 0644));
    sim->sendSignal(SIGINT);  // Ctrl-C
    EXPECT_EQ(sim->finish().exitCode, 0) << sim->err();
    EXPECT_EQ(Exists(made), other);
    EXPECT_FALSE(Exists(made + "/com1") || Exists(made + kLock));
    // Clears what the second pass leaves behind, since otherwise the parent's own rmdir would
    // fail. After the first pass both calls find nothing and fail harmlessly.
    unlink((made + "/notes").c_str());
    rmdir(made.c_str());
  }
}

TEST(SimLinks, TheLinksOfAKilledSimAreRefusedByTheConsoleAndReplacedByTheNextSim) {
  LinkDir dir;
  auto dead = StartSim(dir);
  const std::string old = LinkTarget(dir.com1());
  // SIGKILL cannot be caught, so the sim gets no chance to remove its links or its lock file.
  dead->sendSignal(SIGKILL);
  dead->finish();
  ASSERT_TRUE(Exists(dir.com1())) << "nothing could remove them";

  const auto console = testing_support::RunSonaria({"--com1", dir.com1()}, "");
  EXPECT_EQ(console.exitCode, 2);
  EXPECT_EQ(console.err, "sonaria: cannot open COM1 device " + dir.com1() +
                             ": it is a link left by a sonaria-sim that has ended, and its pty may now be another "
                             "terminal (start sonaria-sim again)\n");

  auto next = StartSim(dir);
  // The new target is not compared with the old one, because the system may hand out the same pty
  // name again. The old name appears only in the failure message below.
  EXPECT_NE(LinkTarget(dir.com1()), "");
  EXPECT_NE(next->out().find("COM1 " + dir.com1() + " -> " + LinkTarget(dir.com1())), std::string::npos)
      << next->out() << " (was " << old << ")";
  next->sendSignal(SIGTERM);
  EXPECT_EQ(next->finish().exitCode, 0);
}

TEST(SimLinks, AnExclusiveMarkLeftByAKilledConsoleIsCleared) {
  LinkDir dir;
  auto sim = StartSim(dir);
  // A console that is killed before it can unmark its line.
  RunOptions options;
  options.deadlineMs = 30000;
  // The console is a Program of its own next to the sim, and the two talk over the ptys behind the
  // links.
  Program console(SONARIA_BINARY, {"--com1", dir.com1(), "--com2", dir.path + "/com2"}, options);
  const auto marked = [&] {
    // Root passes the mark and reads it; anyone else is refused by it.
    const int fd = open(dir.com1().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // For an ordinary user EBUSY is itself the proof of the mark. Any other failure to open counts
    // as not marked.
    if (fd < 0) return errno == EBUSY;
    int excl = 0;
    // Reached when the open succeeds, so the flag itself is asked for; a failing ioctl counts as
    // not marked.
    const bool on = ioctl(fd, TIOCGEXCL, &excl) == 0 && excl != 0;
    close(fd);
    return on;
  };
  // Polls both programs in turn, so that the output of neither waits while the other is served.
  // Each round counts as 20 ms, two polls of 10 ms, so `ms` is a nominal limit. The condition is
  // tested once more at the end, to catch a change in the last round.
  const auto serveBoth = [&](const std::function<bool()>& condition, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
      if (condition()) return true;
      sim->poll(10);
      console.poll(10);
    }
    return condition();
  };
  ASSERT_TRUE(serveBoth(marked, 10000)) << console.err();
  // The sim learns who has the line from the console's lock (which only
  // root can open the marked line to ask).
  if (geteuid() == 0) {
    const int fd = open(dir.com1().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // The zeroed start and length cover the whole file. F_GETLK takes no lock: it overwrites `who`
    // with a lock that stands in the way, including its owner's pid, or sets l_type to F_UNLCK if
    // there is none.
    struct flock who {};
    who.l_type = F_WRLCK;
    who.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_GETLK, &who), 0);
    close(fd);
    EXPECT_EQ(who.l_type, F_WRLCK);
    EXPECT_EQ(who.l_pid, console.pid());
  }
  // It looks after its lines once a second: a living console keeps its mark.
  serveBoth([] { return false; }, 1500);
  // The wait before this is longer than the sim's one-second round, so at least one look at a line
  // still in use should lie behind it.
  EXPECT_TRUE(marked());
  console.sendSignal(SIGKILL);
  console.finish();
  EXPECT_TRUE(sim->until([&] { return !marked(); }, 5000)) << "the next console can open it";
  sim->sendSignal(SIGTERM);
  const auto run = sim->finish();
  EXPECT_NE(run.out.find("COM1 the program that had the line went away; its exclusive mark is cleared"),
            std::string::npos)
      << run.out;
}

// ---- The live view --------------------------------------------------------------

TEST(SimLiveView, TheTerminalComesBackAtCtrlBackslashAndKeysDoNotEcho) {
  LinkDir dir;
  auto sim = StartSim(dir, true);
  // With ICANON off, keys also reach the sim at once instead of waiting for the end of a line.
  EXPECT_EQ(sim->terminalSettings().c_lflag & (ECHO | ICANON), 0u) << "typed keys do not echo into the view";
  EXPECT_TRUE(sim->terminalSettings().c_lflag & ISIG);
  // 0x1c is Ctrl-backslash. As ISIG is still on, the terminal turns it into SIGQUIT and the sim
  // does not read it as a key.
  sim->write("\x1c");
  ASSERT_TRUE(sim->until([&] { return sim->done(); }, 5000));
  EXPECT_EQ(sim->exitCode(), 0);
  const std::string& out = sim->out();
  // 14 is the length of the two sequences, 6 + 8 characters, so they must be the very last output.
  EXPECT_EQ(out.substr(out.size() - 14), "\x1b[?25h\x1b[?1049l") << "cursor shown, alternate screen left";
  testing_support::ExpectSameTerminal(sim->terminalSettings(), sim->terminalAtStart());
  EXPECT_FALSE(Exists(dir.com1()));
}

TEST(SimLiveView, EvenACrashLeavesNeitherTheViewNorItsLinks) {
  LinkDir dir;
  auto sim = StartSim(dir, true);
  // SIGABRT stands in for a crash. The terminal and the links must be restored, yet the process
  // must not turn the crash into a normal exit.
  sim->sendSignal(SIGABRT);
  ASSERT_TRUE(sim->until([&] { return sim->done(); }, 5000));
  EXPECT_EQ(sim->exitCode(), -1) << "it still ends as the crash it is";
  // Here the sequence may stand anywhere in the output and need not come last.
  EXPECT_NE(sim->out().rfind("\x1b[?25h\x1b[?1049l"), std::string::npos);
  testing_support::ExpectSameTerminal(sim->terminalSettings(), sim->terminalAtStart());
  EXPECT_FALSE(Exists(dir.com1()));
  EXPECT_FALSE(Exists(dir.path + "/com2"));
}

TEST(SimLiveView, AStopAResizeAndCtrlLEachGiveAWholeView) {
  LinkDir dir;
  auto sim = StartSim(dir, true);
  // Searches only from `from` on. Each step notes the output's size before it acts, because the
  // same sequences already occur in earlier drawings.
  const auto seen = [&](const std::string& text, size_t from) {
    return sim->until([&] { return sim->out().find(text, from) != std::string::npos; }, 5000);
  };
  // A stop with no shell to continue it (the sim leads its own session): the
  // terminal is given back, then the view returns at once.
  size_t mark = sim->out().size();
  // 0x1a is Ctrl-Z, which the terminal turns into SIGTSTP.
  sim->write("\x1a");
  ASSERT_TRUE(seen("\x1b[?25h\x1b[?1049l", mark));
  ASSERT_TRUE(seen("\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J", mark));
  // Starting at the latest clearing of the screen proves that the heading was drawn again after
  // it.
  ASSERT_TRUE(seen("sonaria-sim  COM1", sim->out().rfind("\x1b[2J")));

  mark = sim->out().size();
  // The arguments are rows, then columns, while the message gives columns first: 60x20. Both are
  // below the 80x24 the view needs.
  sim->setTerminalSize(20, 60);
  ASSERT_TRUE(seen("sonaria-sim needs 80x24 (this terminal is 60x20)", mark));
  mark = sim->out().size();
  sim->setTerminalSize(40, 100);
  ASSERT_TRUE(seen("\x1b[H\x1b[2J", mark));
  ASSERT_TRUE(seen("\x1b[24;1H", mark)) << "all 24 lines again, the events at the bottom too";

  mark = sim->out().size();
  // 0x0c is Ctrl-L, which asks for a full redraw with the size unchanged.
  sim->write("\x0c");
  ASSERT_TRUE(seen("\x1b[H\x1b[2J", mark));
  ASSERT_TRUE(seen("\x1b[1;1Hsonaria-sim  COM1", mark));
  sim->sendSignal(SIGTERM);
  ASSERT_TRUE(sim->until([&] { return sim->done(); }, 5000));
  testing_support::ExpectSameTerminal(sim->terminalSettings(), sim->terminalAtStart());
}

}  // namespace

namespace {

// A program at another speed than the machine's is told so once per change,
// and the sim's trace keeps its bytes raw with both formats, not as frames.
TEST(SimLinks, AProgramAtTheWrongSpeedIsNotedOnceAndItsBytesAreTracedRaw) {
  LinkDir dir;
  // The trace lies inside the LinkDir, whose destructor does not know it, so the test unlinks it
  // at the end.
  const std::string trace = dir.path + "/trace.jsonl";
  Program sim(SONARIA_SIM_BINARY, {"--link", dir.path, "--trace", trace});
  ASSERT_TRUE(sim.until([&] { return sim.out().find("ready: ") != std::string::npos; }, 10000)) << sim.err();
  // O_NOCTTY keeps the pty from becoming the test runner's controlling terminal.
  const int fd = open(dir.com1().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios t{};
  tcgetattr(fd, &t);
  // Raw mode passes the bytes through as they are; the line discipline could otherwise translate
  // some of them or hold them back until a line ends.
  cfmakeraw(&t);
  // A pty carries bytes unharmed at any setting, so the speed matters only as a value that the sim
  // can look up and compare with the machine's.
  cfsetspeed(&t, B4800);
  tcsetattr(fd, TCSANOW, &t);
  const uint8_t probe[] = {0xA0, 0x04, 0x00, 0x02};
  ASSERT_EQ(write(fd, probe, sizeof probe), 4);
  ASSERT_TRUE(sim.until([&] { return sim.out().find("COM1 program at 4800") != std::string::npos; }, 5000));
  // A second write at the same wrong speed, sent once the note has appeared. It is what could
  // bring up a second note if the sim complained at every write.
  ASSERT_EQ(write(fd, probe, sizeof probe), 4);
  cfsetspeed(&t, B9600);
  tcsetattr(fd, TCSANOW, &t);
  ASSERT_EQ(write(fd, probe, sizeof probe), 4);
  EXPECT_TRUE(sim.until([&] { return sim.out().find("COM1 program set 9600 8N1\n") != std::string::npos; }, 5000));
  close(fd);
  sim.sendSignal(SIGTERM);
  ASSERT_TRUE(sim.until([&] { return sim.done(); }, 5000));
  const std::string& e = sim.out();
  const std::string note =
      "COM1 program at 4800 8N1 while the machine speaks 9600 8N1: what it sends arrives damaged\n";
  EXPECT_NE(e.find(note), std::string::npos) << e;
  // The first and the last occurrence being the same means there is exactly one, given that the
  // check above found it.
  EXPECT_EQ(e.find(note), e.rfind(note)) << "once per change, not per write:\n" << e;
  std::ifstream in(trace);
  std::string line, raw;
  while (std::getline(in, line))
    if (line.find("\"ev\":\"raw\"") != std::string::npos && raw.empty()) raw = line;
  EXPECT_NE(raw.find("\"why\":\"sent at 4800 8N1, read at 9600 8N1\""), std::string::npos) << raw;
  // The closing quote is left out on purpose, so the record may hold one probe or more, however
  // the sim's reads happened to group them.
  EXPECT_NE(raw.find("\"hex\":\"A0040002"), std::string::npos) << raw;
  // Must come before `dir` is destroyed, or its rmdir would find the directory not empty and leave
  // it behind.
  unlink(trace.c_str());
}

}  // namespace
