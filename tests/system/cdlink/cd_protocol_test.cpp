/*
 * Tests the CD player link on COM2: one-letter commands go out, lines ending in CR come back and
 * are echoed or parsed into CdStatus, CdPlayTime and TrackTable. A scripted far end looks up each
 * letter it receives in a table that the test fills, and stays silent for letters without an
 * entry. Silence makes a command halt the program, which the tests catch as an exception. Time is
 * the emulated PC's, so limits of many seconds can be checked to the millisecond.
 */
#include "system/cdlink/cd_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cdlink_fixture.h"
#include "platform/pc/pc.h"
#include "support/scripted_line.h"
#include "support/time_print.h"
#include "system/cdlink/serial_port.h"

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing_support::ScriptedLine;

namespace {

using testsupport::Ms;

// IRQ 3, counted from vector 0x08.
constexpr uint8_t kCom2Vector = 0x0B;

class CdProtocolTest : public cdlink_test::PcFixture {
 protected:
  void SetUp() override {
    BootPc();
    // Has to be read before CdOpenLink replaces the handler; the silence test checks that this one
    // is put back.
    defaultVector_ = pc::GetVector(kCom2Vector);
    // Must match the rate that CdOpenLink programs: divisor 3, 115200 / 3 = 38400.
    far_ = &Far(pc::LineFormat::Make(38400));
    // The table is searched when the byte arrives, so a test can fill it after SetUp. A letter
    // that is missing gets no answer, which is how the timeout tests produce silence.
    far_->onByte = [this](uint8_t byte, pc::Time now) {
      auto it = answers_.find(static_cast<char>(byte));
      if (it != answers_.end()) far_->sendAt(now, it->second);
    };
    SerialInit();
    CdOpenLink();
  }

  // Runs `command`, which must end the program; returns the exit code.
  template <typename F>
  int ExpectHalt(F command) {
    // A halt arrives here as an exception, so the test goes on and can look at the console and the
    // records afterwards.
    try {
      command();
    } catch (const pc::HaltException& e) {
      return e.code;
    }
    // Marks the test as failed without leaving it, since the function still has to return an int;
    // -1 then fails the caller's comparison as well.
    ADD_FAILURE() << "the command returned";
    return -1;
  }

  // Keyed by the command letter. An entry is not used up: a command sent twice gets the same
  // answer twice.
  std::map<char, std::string> answers_;
  ScriptedLine* far_ = nullptr;
  pc::Handler defaultVector_ = nullptr;
};

TEST_F(CdProtocolTest, OpenLinkProgramsCom2WithoutFifo) {
  // SetUp has already opened the link, so the machine is booted afresh to trace an opening from
  // the start.
  TearDown();
  BootPc();
  // Read before the trace starts, or this access would appear in it.
  const uint8_t mask = pc::PortIn(0x21);
  StartTrace();
  CdOpenLink();
  // There is no write to 2FA, the FIFO control register. Clearing 0x08 in the mask lets IRQ 3
  // through.
  EXPECT_THAT(Trace(), ElementsAre("W 2FB 80", "W 2F8 03", "W 2F9 00", "W 2FB 03", "W 2FC 0B", "R 2F8", "W 2F9 01",
                                   "R 21", "W 21 " + Hex(mask & ~0x08), "R 2F8", "R 2FD", "R 2FE", "W 20 20"));
  EXPECT_EQ(SerialPortTable.RingSize[2], kCdRingSize);
  EXPECT_EQ(pc::GetVector(kCom2Vector), &PortReceiveHandler<2>);
}

struct SimpleCase {
  const char* name;
  void (*command)();
  char letter;
  const char* message;  // UTF-8
};

// GoogleTest finds this by its name and prints the case with it instead of dumping raw bytes.
void PrintTo(const SimpleCase& c, std::ostream* os) { *os << c.name; }

// The message is what the user sees when the command gets no answer; each command has its own.
const SimpleCase kCommands[] = {
    {"Status", CdQueryStatus, 'S', "Keine Antwort Statusabfrage"},
    {"Open", CdOpenTray, 'O', "Keine Antwort öffnen"},
    {"Close", CdCloseTray, 'C', "Keine Antwort schliessen"},
    {"Play", CdPlay, 'P', "Keine Antwort abspielen"},
    {"Stop", CdStop, 'Q', "Keine Antwort Stop"},
    {"SkipForward", CdSkipForward, '+', "Keine Antwort Skip +"},
    {"SkipBack", CdSkipBack, '-', "Keine Antwort Skip -"},
    {"GetTime", CdGetTime, 'T', "Keine Antwort Get Time"},
    {"GetTracks", CdGetTracks, 'A', "Keine Antwort Get Info"},
};

class CdCommandTest : public CdProtocolTest, public ::testing::WithParamInterface<SimpleCase> {};

TEST_P(CdCommandTest, SilenceEndsTheProgramWithTheCommandsMessage) {
  const SimpleCase& c = GetParam();
  const pc::Time start = pc::Pc().now();
  EXPECT_EQ(ExpectHalt(c.command), 255);
  EXPECT_THAT(far_->sentBytes(), ElementsAre(static_cast<uint8_t>(c.letter)));
  EXPECT_EQ(Console(), std::string(c.message) + "\r\n\n\rProgramm abgebrochen mit Fehlercode 255\r\n");
  // 2001 empty polls of 5 ms each.
  const pc::Time waited = pc::Pc().now() - start;
  // 2001 * 5 ms = 10005 ms. The 2 ms of slack cover sending the letter, about 0.26 ms at 38400
  // baud.
  EXPECT_GE(Ms(waited), Ms(pc::Milliseconds(2001LL * 5)));
  EXPECT_LT(Ms(waited), Ms(pc::Milliseconds(2001LL * 5 + 2)));
  // The exit hooks released COM2 on the way out.
  EXPECT_FALSE(SerialPortTable.Active[2]);
  EXPECT_EQ(pc::GetVector(kCom2Vector), defaultVector_);
}

// Test names may hold only letters, digits and underscores, so the cases carry a word rather than
// their letter, which can be '+' or '-'.
INSTANTIATE_TEST_SUITE_P(All, CdCommandTest, ::testing::ValuesIn(kCommands),
                         [](const auto& test) { return std::string(test.param.name); });

struct EchoCase {
  void (*command)();
  char letter;
};

TEST_F(CdProtocolTest, SimpleCommandsSendTheirLetterAndEchoTheLine) {
  // The other three commands do not fit this pattern: the status query echoes nothing, and time
  // and tracks read several lines.
  const EchoCase cases[] = {{CdOpenTray, 'O'}, {CdCloseTray, 'C'},   {CdPlay, 'P'},
                            {CdStop, 'Q'},     {CdSkipForward, '+'}, {CdSkipBack, '-'}};
  std::string expected;
  std::vector<uint8_t> letters;
  for (const EchoCase& c : cases) {
    answers_[c.letter] = std::string("Antwort ") + c.letter + "\r";
    c.command();
    // The line keeps its own CR and the echo adds a line end, hence "\r\r\n".
    expected += std::string("Antwort ") + c.letter + "\r\r\n";
    letters.push_back(static_cast<uint8_t>(c.letter));
  }
  EXPECT_EQ(far_->sentBytes(), letters);
  EXPECT_EQ(Console(), expected);
}

// One answer that starts late, and whether it still counts. The limit is 10 s plus the round trip
// plus twice the retransmission time-out: 10000 + 1000 + 2 * 300 = 11600 ms, so 11599 is accepted
// and 11601 is not.
struct LateCase {
  pc::Time firstByte;  // after the letter was written
  bool accepted;
  uint32_t roundTrip = 0;   // a network line's, added to the limit
  uint32_t retransmit = 0;  // and its retransmission time-out, twice
};

void PrintTo(const LateCase& c, std::ostream* os) {
  *os << c.firstByte / 1000000 << " ms";
  if (c.roundTrip) *os << ", round trip " << c.roundTrip << " ms";
  if (c.retransmit) *os << ", resent after " << c.retransmit << " ms";
}

class CdLateAnswerTest : public CdProtocolTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(CdLateAnswerTest, AnswerWithinTheSilenceLimitIsAccepted) {
  const LateCase& c = GetParam();
  const pc::Time charTime = pc::LineFormat::Make(38400).charTime();
  const pc::Time start = pc::Pc().now();
  far_->roundTrip = c.roundTrip;
  far_->retransmit = c.retransmit;
  // sendAt takes the moment a byte starts, and it is received one character time later.
  // Subtracting that puts the arrival exactly at firstByte, which matters for cases 1 ms from the
  // limit.
  far_->sendAt(start + c.firstByte - charTime, "spaet\r");
  if (c.accepted) {
    CdPlay();
    EXPECT_EQ(Console(), "spaet\r\r\n");
  } else {
    EXPECT_EQ(ExpectHalt(CdPlay), 255);
    EXPECT_THAT(Console(), StartsWith("Keine Antwort abspielen\r\n"));
  }
}

// The 2001st empty poll comes 10 s after the first one.
INSTANTIATE_TEST_SUITE_P(Timing, CdLateAnswerTest,
                         ::testing::Values(LateCase{pc::Seconds(9), true}, LateCase{pc::Milliseconds(9999), true},
                                           LateCase{pc::Milliseconds(10001), false}, LateCase{pc::Seconds(11), false},
                                           LateCase{pc::Milliseconds(10999), true, 1000},
                                           LateCase{pc::Milliseconds(11001), false, 1000},
                                           LateCase{pc::Milliseconds(11599), true, 1000, 300},
                                           LateCase{pc::Milliseconds(11601), false, 1000, 300}));

TEST_F(CdProtocolTest, SlowControllerNeverTimesOutWhileBytesKeepComing) {
  const pc::Time start = pc::Pc().now();
  // Each gap is 9 s, below the 10 s of silence allowed, although the line takes 27 s altogether.
  // The limit thus starts anew with each byte.
  far_->sendAt(start + pc::Seconds(9), "a");
  far_->sendAt(start + pc::Seconds(18), "b");
  far_->sendAt(start + pc::Seconds(27), "\r");
  std::string line;
  EXPECT_TRUE(CdReadLine(line));
  EXPECT_EQ(line, "ab\r");
}

TEST_F(CdProtocolTest, LongLinesAreCutTo254CharactersAndCr) {
  const struct {
    size_t length;  // characters before the CR
    size_t kept;    // of them, in the line handed out
  } cases[] = {{300, 254}, {255, 254}, {254, 254}, {253, 253}, {0, 0}};
  for (const auto& c : cases) {
    std::string text;
    for (size_t i = 0; i < c.length; ++i) text.push_back(static_cast<char>('a' + i % 26));
    far_->send(text + "\r");
    std::string line;
    ASSERT_TRUE(CdReadLine(line)) << c.length;
    // The CR is kept even when the text before it was cut.
    EXPECT_EQ(line, text.substr(0, c.kept) + "\r") << c.length;
  }
  uint8_t b;
  // The surplus characters were read and dropped. Left in the ring, they would become the start of
  // the next line.
  EXPECT_FALSE(PortReadByte(2, b));
}

struct StatusCase {
  const char* line;
  bool inserted, door, audio, playing;
};

TEST_F(CdProtocolTest, StatusFlagsComeFromColumnsSevenToTen) {
  const StatusCase cases[] = {
      {"Stat: OIAP\r", true, true, true, true},     {"Stat: oiap\r", false, false, false, false},
      {"Stat: -I-P\r", true, false, false, true},   {"Stat: O-A-xyz\r", false, true, true, false},
      {"Stat: IOPA\r", false, false, false, false}, {"Stat\r", false, false, false, false},
  };
  for (const StatusCase& c : cases) {
    // Starts from the opposite of the expected flags, so a flag that the query failed to write
    // would show.
    CdStatus = {!c.inserted, !c.door, !c.audio, !c.playing};
    answers_['S'] = c.line;
    CdQueryStatus();
    EXPECT_EQ(CdStatus.CdInserted, c.inserted) << c.line;
    EXPECT_EQ(CdStatus.DoorOpen, c.door) << c.line;
    EXPECT_EQ(CdStatus.AudioCd, c.audio) << c.line;
    EXPECT_EQ(CdStatus.Playing, c.playing) << c.line;
  }
  EXPECT_EQ(Console(), "");
}

TEST_F(CdProtocolTest, StrayLfBecomesColumnOneOfTheNextLine) {
  // Reading stops at the CR, so the LF stays behind and heads the next answer.
  answers_['P'] = "Play\r\n";
  answers_['S'] = "Stat: OIAP\r";
  CdPlay();
  CdQueryStatus();
  // Shifted by one: column 7 is the space, 8 holds O, 9 I, 10 A.
  EXPECT_FALSE(CdStatus.CdInserted);
  EXPECT_FALSE(CdStatus.DoorOpen);
  EXPECT_FALSE(CdStatus.AudioCd);
  EXPECT_FALSE(CdStatus.Playing);
  EXPECT_EQ(Console(), "Play\r\r\n");

  answers_['C'] = "Zu\r\n";
  CdCloseTray();
  CdCloseTray();
  // The second answer is read as "\nZu\r": the LF left by the first one is echoed ahead of it.
  EXPECT_EQ(Console(), "Play\r\r\nZu\r\r\n\nZu\r\r\n");
}

TEST_F(CdProtocolTest, GetTimeShowsFiveLinesAndParsesFourFields) {
  // The first line is a heading that is shown but not parsed. Track and index are taken from
  // columns 10 and 11, minutes and seconds from columns 8 and 9.
  answers_['T'] = "Spielzeit\r"
                  "Track  : 12\r"
                  "Index  :  1\r"
                  "Min  : 03\r"
                  "Sek  : 45\r";
  CdGetTime();
  EXPECT_EQ(Console(), "Spielzeit\r\r\nTrack  : 12\r\r\nIndex  :  1\r\r\nMin  : 03\r\r\nSek  : 45\r\r\n");
  EXPECT_EQ(CdPlayTime.CurrentTrack, 12);
  EXPECT_EQ(CdPlayTime.CurrentIndex, 1);
  EXPECT_EQ(CdPlayTime.Minutes, 3);
  EXPECT_EQ(CdPlayTime.Seconds, 45);
}

TEST_F(CdProtocolTest, GetTimeFieldsNearTheLineEnd) {
  // A CR inside the field spoils it; a line ending before the field gives 0.
  answers_['T'] = "x\rTrack  :  7\rIdx\rMin  : 5\rSek  :  9\r";
  // Filled with 99, so a 0 below proves that the field was written and not just left alone. "Min
  // : 5" has its CR in column 9, the second place of the field; "Idx" ends before its field
  // begins.
  CdPlayTime = {99, 99, 99, 99};
  CdGetTime();
  EXPECT_EQ(CdPlayTime.CurrentTrack, 7);
  EXPECT_EQ(CdPlayTime.CurrentIndex, 0);
  EXPECT_EQ(CdPlayTime.Minutes, 0);
  EXPECT_EQ(CdPlayTime.Seconds, 9);
}

TEST_F(CdProtocolTest, GetTimeTimeoutAfterEarlierLinesKeepsTheirFields) {
  answers_['T'] = "Spielzeit\rTrack  :  4\rIndex  :  2\r";
  // Each line is stored as it arrives. The fourth never comes, so 50 and 51 must survive the halt.
  CdPlayTime = {0, 0, 50, 51};
  EXPECT_EQ(ExpectHalt(CdGetTime), 255);
  EXPECT_THAT(Console(), StartsWith("Spielzeit\r\r\nTrack  :  4\r\r\nIndex  :  2\r\r\nKeine Antwort Get Time\r\n"));
  EXPECT_EQ(CdPlayTime.CurrentTrack, 4);
  EXPECT_EQ(CdPlayTime.CurrentIndex, 2);
  EXPECT_EQ(CdPlayTime.Minutes, 50);
  EXPECT_EQ(CdPlayTime.Seconds, 51);
}

// Fills the track table with recognisable values first, so a test can tell an entry that was
// stored from one that was left alone.
class CdTracksTest : public CdProtocolTest {
 protected:
  void SetUp() override {
    CdProtocolTest::SetUp();
    for (int n = 1; n <= kMaxTracks; ++n)
      TrackTable.Entry[n] = {static_cast<uint8_t>(n), 77, static_cast<uint8_t>(n % 60)};
    // Differs from the counts expected below, so a count that was not updated is noticed.
    TrackTable.TrackCount = 9;
  }
  static void ExpectUntouched(int n) {
    EXPECT_EQ(TrackTable.Entry[n].TrackNumber, n) << n;
    EXPECT_EQ(TrackTable.Entry[n].TrackMinutes, 77) << n;
    EXPECT_EQ(TrackTable.Entry[n].TrackSeconds, n % 60) << n;
  }
  static void ExpectEntry(int n, int minutes, int seconds) {
    EXPECT_EQ(TrackTable.Entry[n].TrackNumber, n) << n;
    EXPECT_EQ(TrackTable.Entry[n].TrackMinutes, minutes) << n;
    EXPECT_EQ(TrackTable.Entry[n].TrackSeconds, seconds) << n;
  }
};

TEST_F(CdTracksTest, ListedTracksAreStoredAndOthersKeepTheirValues) {
  // The track number is in columns 1 to 3, the minutes end in column 7 and the seconds in column
  // 11. Leading blanks and leading zeros both work.
  answers_['A'] = "Inhalt\r"
                  "Titel: 4\r"
                  "  1   3  20\r"
                  "  2   4   5\r"
                  "004  10  59\r"
                  "Ende\r";
  CdGetTracks();
  EXPECT_EQ(Console(), "Inhalt\r\r\nTitel: 4\r\r\n");
  // The number of the last track stored, not how many were listed: three lines, but the last is
  // track 4.
  EXPECT_EQ(TrackTable.TrackCount, 4);
  ExpectEntry(1, 3, 20);
  ExpectEntry(2, 4, 5);
  ExpectUntouched(3);
  ExpectEntry(4, 10, 59);
  ExpectUntouched(5);
  uint8_t b;
  // The end line was consumed too, so nothing is left for the next command.
  EXPECT_FALSE(PortReadByte(2, b));
}

TEST_F(CdTracksTest, EndInTheThirdLineLeavesOnlyTrackCountOne) {
  answers_['A'] = "Inhalt\rTitel: 0\rEnde der Liste\r";
  CdGetTracks();
  // Neither the 9 from before nor the 0 in the heading: without a track line the count is 1.
  EXPECT_EQ(TrackTable.TrackCount, 1);
  for (int n = 1; n <= kMaxTracks; ++n) ExpectUntouched(n);
}

TEST_F(CdTracksTest, TrackLineContainingEndIsNotParsed) {
  // "Ende" anywhere in a line ends the list, even behind figures that would make a valid track.
  answers_['A'] = "Inhalt\rTitel\r  2   1   1\r  5   8   8 Ende\r";
  CdGetTracks();
  EXPECT_EQ(TrackTable.TrackCount, 2);
  ExpectEntry(2, 1, 1);
  ExpectUntouched(5);
  // "ende" in lower case is no end line.
  answers_['A'] = "Inhalt\rTitel\r  6   2   2 ende\rEnde\r";
  CdGetTracks();
  EXPECT_EQ(TrackTable.TrackCount, 6);
  ExpectEntry(6, 2, 2);
}

TEST_F(CdTracksTest, TrackNumbersOutsideTheTableAreSkipped) {
  answers_['A'] = "Inhalt\r"
                  "Titel\r"
                  "100   2   3\r"
                  "  3   1   2\r"
                  "101   9   9\r"
                  "  0   9   9\r"
                  "255   9   9\r"
                  "abc   9   9\r"
                  "\r"
                  "Ende\r";
  CdGetTracks();
  // Track 3 was stored after track 100, so the count follows the last stored line, not the highest
  // number. The skipped lines after it leave the count alone.
  EXPECT_EQ(TrackTable.TrackCount, 3);
  ExpectEntry(100, 2, 3);
  ExpectEntry(3, 1, 2);
  for (int n : {1, 2, 4, 9, 99}) ExpectUntouched(n);
  // The list was read to its end line: the next command gets its own answer.
  answers_['P'] = "Play\r";
  CdPlay();
  EXPECT_EQ(Console(), "Inhalt\r\r\nTitel\r\r\nPlay\r\r\n");
}

TEST_F(CdTracksTest, TimeoutInsideTheListEndsTheProgram) {
  answers_['A'] = "Inhalt\rTitel\r  7   2   3\r";
  EXPECT_EQ(ExpectHalt(CdGetTracks), 255);
  EXPECT_THAT(Console(), StartsWith("Inhalt\r\r\nTitel\r\r\nKeine Antwort Get Info\r\n"));
  // The track read before the silence stays stored, and the count with it, although the program
  // halts.
  EXPECT_EQ(TrackTable.TrackCount, 7);
  ExpectEntry(7, 2, 3);
}

TEST_F(CdProtocolTest, ResetClearsTheRecords) {
  CdStatus = {true, true, true, true};
  CdPlayTime = {1, 2, 3, 4};
  TrackTable.Entry[50] = {50, 1, 1};
  TrackTable.TrackCount = 50;
  CdLinkReset();
  EXPECT_FALSE(CdStatus.CdInserted || CdStatus.DoorOpen || CdStatus.AudioCd || CdStatus.Playing);
  EXPECT_EQ(CdPlayTime.CurrentTrack + CdPlayTime.CurrentIndex + CdPlayTime.Minutes + CdPlayTime.Seconds, 0);
  EXPECT_EQ(TrackTable.Entry[50].TrackNumber, 0);
  EXPECT_EQ(TrackTable.TrackCount, 0);
}

}  // namespace

// The silence limit cannot end these lines because bytes keep arriving, so two other bounds must:
// 1024 bytes, or 30 s for one line. Either way the command then fails just as it does on silence.
TEST_F(CdProtocolTest, ALineThatNeverEndsIsAbandonedAndSaidOnce) {
  const struct {
    const char* name;
    std::function<void(ScriptedLine&, pc::Time)> noise;
    // The flood may last 1100 character times, a little over the 1024 bytes allowed; the trickle
    // gets one second beyond its 30 s. It sends at most 99 bytes, so the byte bound cannot end it
    // first.
    pc::Time bound;  // from the letter to the fatal stop
    const char* note;
  } cases[] = {
      {"flood without CR", [](ScriptedLine& f, pc::Time) { f.send(std::string(100000, '\0')); },
       1100 * pc::LineFormat::Make(38400).charTime(), "sonaria: COM2: no line end in 1024 bytes (noise?)\n"},
      {"one byte a second",
       [](ScriptedLine& f, pc::Time t0) {
         for (int s = 1; s < 100; ++s) f.sendAt(t0 + pc::Seconds(s), "x");
       },
       pc::Seconds(31), "sonaria: COM2: no line end in 30 s, the bytes only trickle (noise?)\n"},
  };
  for (const auto& c : cases) {
    // Rebuilt by hand for each case, or bytes left from the flood would run into the next one.
    // SetUp also points far_ at the new far end, so it must come before the noise is scripted.
    TearDown();
    SetUp();
    const pc::Time start = pc::Pc().now();
    c.noise(*far_, start);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ExpectHalt(CdPlay), 255) << c.name;
    EXPECT_LT(pc::Pc().now() - start, c.bound) << c.name;
    // Compared whole, so a second copy of the note would fail the test too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.note) << c.name;
    EXPECT_THAT(Console(), StartsWith("Keine Antwort abspielen\r\n")) << c.name;
  }
}
