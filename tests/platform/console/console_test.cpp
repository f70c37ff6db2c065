/*
 * Checks a text console byte by byte: how input becomes keys, tokens and edited lines, what is
 * echoed, how output is converted and how the terminal mode is set and put back. Most tests script
 * their input through ConsoleCapture, call the readers in turn and compare results with the echo;
 * others use pipes, device files or a pseudo-terminal where timing, write errors or terminal
 * settings matter. The console functions take no handle and share one state, including the unread
 * rest of a typed line, so each read depends on what earlier ones left. Tests that call ConOpen
 * themselves close the console before its descriptors.
 */
#include "platform/console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/cp437.h"
#include "support/console_capture.h"
#include "support/pc_fixture.h"

namespace {

using namespace pc::literals;
using testing_support::ConsoleCapture;

// Values for the pass-through flag: off converts between UTF-8 outside and CP437 inside, on moves
// CP437 bytes unchanged.
constexpr bool kUtf8 = false;
constexpr bool kCp437 = true;

// Whatever is readable on `fd` within `waitMs`, then until it goes quiet.
std::string Drain(int fd, int waitMs) {
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // Only the first byte is waited for. Once something has arrived the timeout drops to 0, so the
  // loop ends as soon as nothing more is readable; an empty result means that `waitMs` ran out or
  // the other end closed.
  while (poll(&p, 1, got.empty() ? waitMs : 0) > 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class ConsoleTest : public testing_support::PcTest {};

// ---- keys ----------------------------------------------------------------

struct KeyCase {
  const char* name;
  std::string input;
  bool passCp437;
  std::vector<int> keys;  // then end of input
};

// Each case reads exactly the listed keys and then demands the end-of-input halt, which shows that
// no byte was left over and none was taken too many.
TEST_F(ConsoleTest, KeysFromTheStream) {
  // Returned once for a complete sequence or character that has no key value, so a whole arrow key
  // counts as one ignored key.
  const int kI = pc::kKeyIgnored;
  const int kE = pc::kKeyEsc;
  // C3 BC is ü, 0x81 in CP437, while the euro sign has no CP437 form. A broken sequence loses only
  // its own bytes: C3 followed by q gives one ignored key and then q. Where a digit follows ESC
  // the literal is split, because a hex escape would otherwise swallow the digit.
  const KeyCase cases[] = {
      {"plain", "a1 ", kUtf8, {'a', '1', ' '}},
      {"control bytes", "\r\n\t\x7f", kUtf8, {'\r', '\n', '\t', 0x7F}},
      {"utf-8", "\xC3\xBC\xE2\x96\x91", kUtf8, {0x81, 0xB0}},
      {"no cp437 form", "\xE2\x82\xACq", kUtf8, {kI, 'q'}},
      {"broken utf-8 keeps next byte", "\xC3q", kUtf8, {kI, 'q'}},
      {"stray continuation", "\x80q", kUtf8, {kI, 'q'}},
      {"cp437 passthrough", "\x81\xE1", kCp437, {0x81, 0xE1}},
      {"arrow", "\x1b[Ax", kUtf8, {kI, 'x'}},
      {"csi with parameters", "\x1b[1;5Cy", kUtf8, {kI, 'y'}},
      {"ss3 function key", "\x1bOPz", kUtf8, {kI, 'z'}},
      {"broken csi keeps control byte", "\x1b[1\r", kUtf8, {kI, '\r'}},
      {"esc then digit",
       "\x1b"
       "1",
       kUtf8,
       {kE, '1'}},
      {"esc esc arrow", "\x1b\x1b[B", kUtf8, {kE, kI}},
      {"esc before utf-8", "\x1b\xC3\xBC", kUtf8, {kE, 0x81}},
      {"esc at end of input", "\x1b", kUtf8, {kE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture cap(c.input, c.passCp437);
    for (const int k : c.keys) EXPECT_EQ(pc::ConReadKey(), k);
    testing::internal::CaptureStderr();
    EXPECT_EQ(haltCode([] { pc::ConReadKey(); }), 255);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "sonaria: end of input\n");
    EXPECT_EQ(cap.output(), "") << "keys are not echoed";
  }
}

TEST_F(ConsoleTest, KeysLeaveThePendingRestAlone) {
  ConsoleCapture cap("4 5\nk", kUtf8);
  EXPECT_EQ(pc::ConReadToken(), "4");
  // The first token took in the whole line "4 5". A key read goes past that kept rest to the input
  // stream, so it gets 'k', and the 5 is still there for the next token.
  EXPECT_EQ(pc::ConReadKey(), 'k');
  EXPECT_TRUE(pc::ConLinePending());
  EXPECT_EQ(pc::ConReadToken(), "5");
}

TEST_F(ConsoleTest, ReadErrorEndsTheProgram) {
  // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
  // dependable input error distinct from end of input.
  const int dir = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  const int out = memfd_create("out", 0);
  pc::ConOpen({dir, out, false});
  testing::internal::CaptureStderr();
  EXPECT_EQ(haltCode([] { pc::ConReadKey(); }), 255);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("sonaria: input error: ") + std::strerror(EISDIR) + "\n");
  pc::ConClose();
  close(dir);
  close(out);
}

// ---- the typed line --------------------------------------------------------

TEST_F(ConsoleTest, KeptRestGivesTheNextTokenWithoutANewLine) {
  ConsoleCapture cap("3 12\r\n7\n", kUtf8);
  EXPECT_EQ(pc::ConReadToken(), "3");
  EXPECT_TRUE(pc::ConLinePending());
  EXPECT_EQ(pc::ConReadToken(), "12");
  EXPECT_TRUE(pc::ConLinePending()) << "the line end is still pending";
  // A line is echoed as it is read, so the echo also shows how much input has been consumed.
  // take() hands out the echo gathered so far and starts afresh.
  EXPECT_EQ(cap.take(), "3 12\r\n") << "the second line has not been read";
  EXPECT_EQ(pc::ConReadToken(), "7");
  EXPECT_EQ(cap.take(), "7\r\n");
}

TEST_F(ConsoleTest, DiscardThrowsTheRestAway) {
  ConsoleCapture cap("3 12\n5\n", kUtf8);
  EXPECT_EQ(pc::ConReadToken(), "3");
  pc::ConDiscardRest();
  EXPECT_FALSE(pc::ConLinePending());
  // Without the discard this would be the 12 left over from the first line.
  EXPECT_EQ(pc::ConReadToken(), "5");
  pc::ConDiscardRest();
  pc::ConDiscardRest();  // nothing pending: returns without reading
  EXPECT_EQ(cap.output(), "3 12\r\n5\r\n");
}

TEST_F(ConsoleTest, RestAfterAKeptTokenDoesNotWait) {
  ConsoleCapture cap("3 abc  def\n9\n", kUtf8);
  EXPECT_EQ(pc::ConReadToken(), "3");
  // The blank that ended the token and the double blank inside are kept; only the line end is
  // dropped.
  EXPECT_EQ(pc::ConReadRest(), " abc  def");
  EXPECT_FALSE(pc::ConLinePending());
  EXPECT_EQ(pc::ConReadToken(), "9");
  // Only the line end is pending: an empty rest, and no read (input has ended).
  EXPECT_EQ(pc::ConReadRest(), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(haltCode([] { pc::ConReadRest(); }), 255) << "nothing pending: waits for a line";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "sonaria: end of input\n");
}

TEST_F(ConsoleTest, TokenSkipsBlanksAndEmptyLines) {
  ConsoleCapture cap("\n \t \r\n  42\t-7 x\n", kUtf8);
  // One call reads through two blank lines into the third. The echo below shows that all of them
  // went through the editor.
  EXPECT_EQ(pc::ConReadToken(), "42");
  EXPECT_EQ(pc::ConReadToken(), "-7");
  EXPECT_EQ(pc::ConReadToken(), "x");
  EXPECT_EQ(cap.output(), "\r\n \t \r\n  42\t-7 x\r\n");
}

TEST_F(ConsoleTest, LongLinesAreCut) {
  const std::string longLine(300, 'a');
  ConsoleCapture cap(longLine + "\nnext\n" + std::string(1030, 'b') + "\n", kUtf8);
  // A returned rest holds at most 255 characters. The other 45 are dropped rather than kept, so
  // the next call starts on the following line.
  EXPECT_EQ(pc::ConReadRest(), std::string(255, 'a'));
  EXPECT_FALSE(pc::ConLinePending()) << "the line end went with the rest";
  EXPECT_EQ(pc::ConReadRest(), "next");
  cap.take();
  // The editor stores at most 1024 characters and rings once for the others.
  EXPECT_EQ(pc::ConReadRest(), std::string(255, 'b'));
  EXPECT_EQ(cap.take(), std::string(1024, 'b') + "\a\r\n");
}

TEST_F(ConsoleTest, AFloodOfALineRingsOncePerLine) {
  // With line ends the input is 60,002 bytes, below the 65,536 a Linux pipe holds by default, so
  // it can be written in full before anything is read.
  const std::string flood(30000, 'c');  // two of them fit the pipe
  ConsoleCapture cap(flood + "\n" + flood + "\n", kUtf8);
  for (int line = 0; line < 2; ++line) {
    EXPECT_EQ(pc::ConReadRest(), std::string(255, 'c'));
    // The second line rings again, so the ring-once state starts over with each line.
    EXPECT_EQ(cap.take(), std::string(1024, 'c') + "\a\r\n") << line;
  }
}

TEST_F(ConsoleTest, LineEditing) {
  // Erasing is echoed as back, blank, back, and both 0x08 and 0x7F erase. In the first case b,
  // then c, then a are removed before d is typed, which makes three such groups. On an empty line
  // an erase echoes nothing, and a two-byte UTF-8 character takes one group because it fills one
  // column.
  struct Case {
    const char* name;
    std::string input;
    bool passCp437;
    std::string rest;
    std::string echo;
  } cases[] = {
      {"backspace and delete",
       "ab\bc\x7f\x7f"
       "d\n",
       kUtf8, "d", "ab\b \bc\b \b\b \bd\r\n"},
      {"backspace on an empty line", "\b\x7fx\n", kUtf8, "x", "x\r\n"},
      {"utf-8 stored as cp437, echoed as utf-8", "gr\xC3\xBC\xC3\x9F\n", kUtf8, "gr\x81\xE1", "gr\xC3\xBC\xC3\x9F\r\n"},
      {"character without a form rings",
       "a\xE2\x82\xAC"
       "b\n",
       kUtf8, "ab", "a\ab\r\n"},
      {"arrow keys are swallowed", "a\x1b[Db\x1bOA\n", kUtf8, "ab", "ab\r\n"},
      {"lone esc and controls ignored, tab kept", "a\x1b\x01\tb\n", kUtf8, "a\tb", "a\tb\r\n"},
      {"esc then a character", "\x1bz\n", kUtf8, "z", "z\r\n"},
      {"cp437 passthrough", "\x81\xE1\r", kCp437, "\x81\xE1", "\x81\xE1\r\n"},
      {"backspace removes a whole character",
       "\xC3\xBC\x7f"
       "e\n",
       kUtf8, "e", "\xC3\xBC\b \be\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture cap(c.input, c.passCp437);
    // Nothing is pending at this point, so the rest is the complete edited line.
    EXPECT_EQ(pc::ConReadRest(), c.rest);
    EXPECT_EQ(cap.output(), c.echo);
  }
}

TEST_F(ConsoleTest, CrLfAndLfCrAreOneEnter) {
  // LF CR is the console's own line end, as a script may send it back.
  for (const std::string end : {"\r\n", "\n\r"}) {
    SCOPED_TRACE(end == "\r\n" ? "CR LF" : "LF CR");
    ConsoleCapture cap("1" + end + "2" + end + "Anzeige" + end + "k", kUtf8);
    EXPECT_EQ(pc::ConReadRest(), "1");
    EXPECT_EQ(pc::ConReadRest(), "2") << "the second byte did not make an empty line";
    EXPECT_EQ(pc::ConReadToken(), "Anzeige");
    pc::ConDiscardRest();
    EXPECT_EQ(pc::ConReadKey(), 'k') << "the second byte is not a key either";
    EXPECT_EQ(cap.output(), "1\r\n2\r\nAnzeige\r\n");
  }
  {
    // Two CRs, two LFs, are two line ends each.
    ConsoleCapture cap("\r\r\n\n\n\r\r", kUtf8);
    // The seven bytes split into five line ends: CR, CR LF, LF, LF CR, CR. The sixth read below
    // therefore meets the end of input.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pc::ConReadRest(), "") << i;
    EXPECT_EQ(haltCode([] {
                testing::internal::CaptureStderr();
                pc::ConReadRest();
              }),
              255);
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(ConsoleTest, ALoneEscOnAPipeKeptOpenIsAnsweredAtOnce) {
  int in[2];
  // The write end stays open, so the reader cannot learn from an end of file that nothing follows
  // the ESC.
  ASSERT_EQ(pipe(in), 0);
  const int out = memfd_create("out", 0);
  pc::ConOpen({in[0], out, false});
  ASSERT_EQ(write(in[1], "\x1b", 1), 1);
  // Far too late to be part of the ESC; without a wait for it, it would be
  // read as its sequence, or nothing would come back at all.
  std::thread later([&] {
    usleep(300000);
    (void)!write(in[1], "[A", 2);
  });
  EXPECT_EQ(pc::ConReadKey(), pc::kKeyEsc);
  // These two reads block until the thread has written, and its bytes come back as ordinary keys
  // because the ESC was already delivered.
  EXPECT_EQ(pc::ConReadKey(), '[');
  EXPECT_EQ(pc::ConReadKey(), 'A');
  later.join();
  pc::ConClose();
  for (int fd : {in[0], in[1], out}) close(fd);
}

TEST_F(ConsoleTest, AFailedWriteEndsTheProgramAsAFailure) {
  // With the default action a write to a pipe without a reader would kill the process, and the
  // EPIPE error expected below would not be seen.
  signal(SIGPIPE, SIG_IGN);  // as the program runs
  struct Case {
    const char* name;
    bool broken;  // else /dev/full
    std::string error;
  } cases[] = {{"reader gone", true, std::strerror(EPIPE)}, {"disk full", false, std::strerror(ENOSPC)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2] = {-1, -1};
    int outFd = -1;
    if (c.broken) {
      ASSERT_EQ(pipe(fds), 0);
      // Closing the only read end makes each later write to the pipe fail with EPIPE.
      close(fds[0]);
      outFd = fds[1];
    } else {
      // Linux's /dev/full accepts the open and fails writes with ENOSPC, as a full disk would.
      outFd = open("/dev/full", O_WRONLY);
      ASSERT_GE(outFd, 0);
    }
    const int in = open("/dev/null", O_RDONLY);
    testing::internal::CaptureStderr();
    pc::HaltException end = pc::RunConsole({in, outFd, false}, [] {
      pc::ConWrite("Hauptmen\x81");
      // Small output is buffered, so the failure shows up here and the halt leaves the lambda
      // before the line below it.
      pc::ConFlush();
      ADD_FAILURE() << "the failed write did not halt";
    });
    EXPECT_EQ(end.code, 255);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "sonaria: cannot write standard output: " + c.error + "\n");
    // A normal end whose last output is lost is no success either.
    testing::internal::CaptureStderr();
    // "bye" is still buffered when Halt(0) is called. The write that fails while the console ends
    // must turn the requested 0 into 255.
    end = pc::RunConsole({in, outFd, false}, [] {
      pc::ConWrite("bye");
      pc::Halt(0);
    });
    EXPECT_EQ(end.code, 255);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "sonaria: cannot write standard output: " + c.error + "\n");
    close(in);
    close(outFd);
  }
  signal(SIGPIPE, SIG_DFL);
}

TEST_F(ConsoleTest, OutputIsFlushedBeforeWaitingForInput) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  pc::ConOpen({in[0], out[1], false});
  std::string seen;
  // Answers only once the prompt has arrived (gives up after a while so a
  // missing flush fails instead of hanging).
  std::thread user([&] {
    // The answer is typed only after the prompt was seen or five seconds have passed. In the
    // second case `seen` stays empty, and the comparison fails instead of the test hanging.
    seen = Drain(out[0], 5000);
    (void)!write(in[1], "5\n", 2);
  });
  pc::ConWrite("Zahl: "_cp);
  EXPECT_EQ(pc::ConReadToken(), "5");
  // `seen` is written by the other thread, so it may be read only after this join.
  user.join();
  EXPECT_EQ(seen, "Zahl: ");
  pc::ConClose();
  // The prompt was drained earlier, so only the echo of the answer is left. Closing has flushed
  // it, so no wait is needed.
  EXPECT_EQ(Drain(out[0], 0), "5\r\n");
  for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
}

// ---- output ----------------------------------------------------------------

TEST_F(ConsoleTest, OutputConversion) {
  {
    ConsoleCapture cap("", kUtf8);
    pc::ConClearScreen();
    pc::ConWrite("Hauptmenü"_cp);
    pc::ConWriteChar(0xDB);
    // A line end inside text goes out in the order it was written, LF CR, while ConLineEnd sends
    // CR LF.
    pc::ConWrite("\n\r"_cp);
    pc::ConLineEnd();
    EXPECT_EQ(cap.output(), "\x1b[H\x1b[2JHauptmen\xC3\xBC\xE2\x96\x88\n\r\r\n");
  }
  {
    ConsoleCapture cap("", kCp437);
    pc::ConClearScreen();
    pc::ConWrite("Hauptmenü"_cp);
    // Passed through, the block character stays the single byte 0xDB; in UTF-8 mode above it
    // became E2 96 88.
    pc::ConWriteChar(0xDB);
    EXPECT_EQ(cap.output(), "\x1b[H\x1b[2JHauptmen\x81\xDB");
  }
}

// What a device sent reaches the terminal only as visible characters; the
// line ends and the console's own controls stay as they are.
TEST_F(ConsoleTest, ControlCharactersInTextAreShownAsCarets) {
  // A caret form is the code with bit 0x40 flipped: 0x1B gives ^[, 0x07 gives ^G, 0x00 gives ^@
  // and 0x7F gives ^?. Tab is shown this way too, while LF and CR pass. The clear-screen sequence
  // is the console's own and stays real.
  for (const bool cp437 : {false, true}) {
    ConsoleCapture cap("", cp437 ? kCp437 : kUtf8);
    pc::ConClearScreen();
    pc::ConWrite("\x1b]2;T\x07\x1b[2J\x0e\x0f\x08\t\x7f\x00|\n\r"_cp);
    pc::ConWriteChar(0x1B);
    pc::ConLineEnd();
    EXPECT_EQ(cap.output(), "\x1b[H\x1b[2J^[]2;T^G^[[2J^N^O^H^I^?^@|\n\r^[\r\n") << cp437;
  }
}

TEST_F(ConsoleTest, NumbersAndBooleans) {
  ConsoleCapture cap;
  // The smallest value has no positive counterpart in 64 bits, so code that negated it before
  // taking digits would overflow.
  const int64_t numbers[] = {
      0, 7, 255, 65535, -1, -300, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
  for (const int64_t n : numbers) {
    pc::ConWriteNumber(n);
    pc::ConWrite(",");
  }
  pc::ConWriteBool(true);
  pc::ConWriteBool(false);
  EXPECT_EQ(cap.output(), "0,7,255,65535,-1,-300,9223372036854775807,-9223372036854775808,TRUEFALSE");
}

TEST_F(ConsoleTest, LargeOutputDoesNotWaitForAFlush) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // With nothing to read, the read below must return -1 at once instead of blocking.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  pc::ConOpen({in[0], out[1], true});
  pc::ConWrite("small");
  char buf[16];
  EXPECT_EQ(read(out[0], buf, sizeof buf), -1) << "small output stays buffered";
  // Too much for the buffer, so it goes out without a flush, and "small" goes ahead of it. It
  // still fits the pipe's default capacity, so the write cannot block although nobody is reading
  // yet.
  pc::ConWrite(std::string(20000, 'x'));
  std::string got;
  for (;;) {
    char big[65536];
    const ssize_t n = read(out[0], big, sizeof big);
    // The non-blocking read returns -1 once the pipe is empty, which ends the loop.
    if (n <= 0) break;
    got.append(big, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "small" + std::string(20000, 'x'));
  pc::ConClose();
  for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
}

// ---- on a terminal ---------------------------------------------------------

class ConsolePtyTest : public ConsoleTest {
 protected:
  // Gives each test a pseudo-terminal: the console runs on the slave side, and the test types and
  // reads the screen on the master side.
  void SetUp() override {
    ConsoleTest::SetUp();
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    // An unusual starting state, so restoring to defaults would show.
    termios t{};
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
    t.c_iflag |= IXOFF;
    t.c_cc[VERASE] = 0x08;
    // Different from the 1 that raw mode needs, so a test can tell that the console sets it and
    // later puts it back.
    t.c_cc[VMIN] = 4;
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
    // Read back from the terminal instead of copied from `t`, so the reference is the state that
    // really took effect.
    ASSERT_EQ(tcgetattr(slave_, &found_), 0);
  }
  void TearDown() override {
    // Must come before the descriptors are closed, because restoring the terminal needs the slave
    // still open.
    pc::ConClose();
    close(master_);
    close(slave_);
  }
  void Type(std::string_view bytes) {
    // A failed ASSERT in a helper returns from the helper only; the calling test goes on.
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  termios Now() {
    termios t{};
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return t;
  }
  static bool Same(const termios& a, const termios& b) {
    // Compares field by field because the padding inside the struct is unspecified and could
    // differ between equal settings.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
  }

  int master_ = -1;
  int slave_ = -1;
  termios found_{};
};

TEST_F(ConsolePtyTest, RawModeWhileOpenRestoredExactlyOnClose) {
  pc::ConOpen({slave_, slave_, false});
  const termios raw = Now();
  // In canonical mode the terminal would hold input back until Enter and do its own editing. The
  // console edits and echoes itself, so ICANON and ECHO must both be off.
  EXPECT_FALSE(raw.c_lflag & ICANON);
  EXPECT_FALSE(raw.c_lflag & ECHO);
  EXPECT_TRUE(raw.c_lflag & ISIG) << "Ctrl-C stays a signal";
  EXPECT_FALSE(raw.c_iflag & IXON);
  EXPECT_FALSE(raw.c_iflag & ICRNL);
  // With VMIN 1 and VTIME 0 a read blocks until at least one byte is there and has no time limit
  // of its own.
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
  EXPECT_EQ(raw.c_oflag, found_.c_oflag) << "output processing as found";
  EXPECT_EQ(raw.c_cflag, found_.c_cflag);

  pc::ConWrite("bye");
  pc::ConClose();
  EXPECT_TRUE(Same(Now(), found_));
  EXPECT_EQ(Drain(master_, 1000), "bye") << "output flushed on close";
  pc::ConClose();
  EXPECT_TRUE(Same(Now(), found_)) << "a second close changes nothing";
}

TEST_F(ConsolePtyTest, ReopeningRestoresTheFirstState) {
  pc::ConOpen({slave_, slave_, false});
  pc::ConOpen({slave_, slave_, false});  // must not save the raw state as "found"
  // One close is enough after two opens.
  pc::ConClose();
  EXPECT_TRUE(Same(Now(), found_));
}

TEST_F(ConsolePtyTest, ExitWithoutCloseRestoresTheTerminal) {
  // The settings belong to the terminal, not to a process, so the parent can inspect what the
  // child left behind.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    pc::ConOpen({slave_, slave_, false});
    // std::exit runs exit handlers and static destructors, which _exit would skip, so a restore
    // that hangs on them gets its chance without ConClose.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(Same(Now(), found_));
}

TEST_F(ConsolePtyTest, EscapeNeedsAQuickFollowerOnATerminal) {
  pc::ConOpen({slave_, slave_, false});
  // Written in one piece, so the rest of the sequence is already there when the ESC is read.
  Type("\x1b[A"
       "x");
  EXPECT_EQ(pc::ConReadKey(), pc::kKeyIgnored);
  EXPECT_EQ(pc::ConReadKey(), 'x');

  Type("\x1b");
  EXPECT_EQ(pc::ConReadKey(), pc::kKeyEsc) << "nothing follows: a lone ESC";
  Type("[A");  // too late to belong to the ESC
  EXPECT_EQ(pc::ConReadKey(), '[');
  EXPECT_EQ(pc::ConReadKey(), 'A');

  // A quick follower alone is not enough: a digit does not start a sequence, so ESC and 1 come
  // back as two keys.
  Type("\x1b"
       "1");
  EXPECT_EQ(pc::ConReadKey(), pc::kKeyEsc);
  EXPECT_EQ(pc::ConReadKey(), '1');

  Type("\r");
  EXPECT_EQ(pc::ConReadKey(), '\r') << "CR is not turned into LF";
}

TEST_F(ConsolePtyTest, TypedLineOnATerminal) {
  pc::ConOpen({slave_, slave_, false});
  // The 0x7F removes the whole ü, both of its UTF-8 bytes, so the rest is " gr" and the echo has a
  // single erase group.
  Type("7 gr\xC3\xBC\x7f\r");
  EXPECT_EQ(pc::ConReadToken(), "7");
  EXPECT_EQ(pc::ConReadRest(), " gr");
  // The echo may still sit in the console's buffer, and the master side sees only what has been
  // flushed.
  pc::ConFlush();
  EXPECT_EQ(Drain(master_, 1000), "7 gr\xC3\xBC\b \b\r\r\n") << "ONLCR as found adds a CR";
}

}  // namespace
