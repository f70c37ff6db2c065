/*
 * Exercises a simulated CD drive from both of its sides: the serial line, where one-letter
 * commands go in and text lines come out, and the state object that a mechanism uses to take and
 * lay discs. A fixture holds the clock, a recording endpoint for the answers and the drive; Make
 * builds and connects the drive and must run before any helper that uses it. A test sends a
 * letter, lets the clock run the drive's events, then cuts the recorded bytes into lines and reads
 * fields at fixed columns. The recording grows through the whole test, so Ask remembers where its
 * own answer begins.
 */
#include "sim/cd_drive.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "platform/lines/line.h"
#include "platform/time/clock.h"
#include "support/recording_uart.h"

namespace {

using sim::CdDrive;
using sim::DriveState;
using sim::SimConfig;

using testing_support::RecordingUart;

// The program's way of reading a field: spaces removed, then a number or 0.
int Field(const std::string& line, size_t column, size_t width = 3) {
  std::string f;
  // Columns count from 1: column 9 of "Titel  : 01" covers indices 8 to 10, which hold " 01", and
  // gives 1. A line that ends early just yields fewer characters.
  for (size_t i = column - 1; i < line.size() && i < column - 1 + width; ++i)
    if (line[i] != ' ') f += line[i];
  // One character that is no digit makes the whole field 0, so a label that slips into the
  // number's columns shows up as a wrong value and stoi only gets digits.
  if (f.empty() || f.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(f);
}

class CdDriveTest : public ::testing::Test {
 protected:
  void Make(const SimConfig& config = {}) {
    drive_ = std::make_unique<CdDrive>(config, &clock_);
    clock_.attach(drive_.get());
    drive_->attach(&wire_);
  }
  void TearDown() override {
    // Members are destroyed in reverse order, the drive before the clock, so the clock must let go
    // of its pointer first. A test that never called Make has no drive to detach.
    if (drive_) clock_.detach(drive_.get());
  }

  // Sends one letter now and lets the drive finish; returns the answer's
  // lines without their CR.
  std::vector<std::string> Ask(char letter) {
    const size_t from = wire_.got.size();
    // Taken before the letter goes out, because running until idle moves the clock on; timing
    // checks measure from here.
    sentAt_ = clock_.now();
    drive_->transmit(static_cast<uint8_t>(letter), CdDrive::Format());
    clock_.runUntilIdle();
    return LinesFrom(from);
  }
  std::string AskOne(char letter) {
    auto lines = Ask(letter);
    EXPECT_EQ(lines.size(), 1u) << "answer to " << letter;
    // EXPECT_EQ lets the test go on after a failure, so an empty answer must not reach lines[0].
    return lines.empty() ? std::string() : lines[0];
  }

  // CR alone ends a line. An LF fails the test, and so does text left over after the last CR,
  // which would otherwise vanish from the result unnoticed.
  std::vector<std::string> LinesFrom(size_t from) {
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = from; i < wire_.got.size(); ++i) {
      const uint8_t b = wire_.got[i].byte;
      EXPECT_NE(b, 0x0A) << "no LF on this line";
      if (b == 0x0D) {
        lines.push_back(cur);
        cur.clear();
      } else {
        cur += static_cast<char>(b);
      }
    }
    EXPECT_EQ(cur, "") << "unterminated line";
    return lines;
  }

  // Stops at a set time, unlike runUntilIdle, so a test can look at a tray in mid-travel or let
  // playing time pass while no event is pending.
  void Wait(pc::Time d) { clock_.advanceTo(clock_.now() + d); }

  std::string Flags() {
    const std::string s = AskOne('S');
    EXPECT_GE(s.size(), 10u);
    return s.size() >= 10 ? s.substr(6, 4) : s;
  }

  struct Time {
    int track, index, minutes, seconds;
  };
  // The first of the five lines is a heading and is skipped. The numbers start at column 9 after
  // "Titel  :" and "Index  :" but at column 7 after the shorter "Min  :" and "Sek  :". The -1
  // values cannot be mistaken for a reading, since Field never returns less than 0.
  Time PlayTime() {
    const auto l = Ask('T');
    EXPECT_EQ(l.size(), 5u);
    if (l.size() != 5) return {-1, -1, -1, -1};
    return {Field(l[1], 9), Field(l[2], 9), Field(l[3], 7), Field(l[4], 7)};
  }

  std::string Json() const {
    // The fields as --sim-state writes them, without the braces around.
    const std::string s = sim::Dump(sim::Json{{"drive", drive_->state().stateJson()}}, true);
    // Only the outermost pair of braces goes; the inner object keeps its own.
    return s.substr(1, s.size() - 2);
  }

  // Must stay ahead of wire_, which is built from it: members are constructed in the order of
  // their declaration.
  pc::Clock clock_{pc::Clock::Mode::Fast};
  RecordingUart wire_{clock_};
  std::unique_ptr<CdDrive> drive_;
  pc::Time sentAt_ = 0;
};

SimConfig Loaded(uint8_t n) {
  SimConfig c;
  c.loaded = n;
  return c;
}

// Without a CD the track is 0 in the state but null in the JSON.
TEST_F(CdDriveTest, StartsEmptyWithTrayClosed) {
  Make();
  EXPECT_EQ(Flags(), "----");
  EXPECT_FALSE(drive_->state().trayOpen());
  EXPECT_FALSE(drive_->state().disc());
  EXPECT_EQ(drive_->state().track(), 0);
  EXPECT_EQ(Json(), R"("drive":{"tray":"closed","disc":null,"playing":false,"track":null})");
}

TEST_F(CdDriveTest, LoadedDiscIsInTheDriveStopped) {
  Make(Loaded(5));
  EXPECT_EQ(Flags(), "-IA-");
  EXPECT_EQ(drive_->state().disc(), 5);
  EXPECT_FALSE(drive_->state().playing());
  EXPECT_EQ(drive_->state().track(), 1);
  EXPECT_EQ(Json(), R"("drive":{"tray":"closed","disc":5,"playing":false,"track":1})");
}

TEST_F(CdDriveTest, AnswerComesAtTheLinePaceAfterTheDriveHasWorked) {
  Make(Loaded(2));
  const pc::Time ch = CdDrive::Format().charTime();
  struct Case {
    char letter;
    pc::Time work;
  };
  // The order matters: the first C finds the tray closed and costs only the command time, while
  // the second follows O and has to wait for the tray to travel.
  for (const Case c : {Case{'S', CdDrive::kCommandTime}, Case{'C', CdDrive::kCommandTime},
                       Case{'O', CdDrive::kCommandTime + DriveState::kTrayTravel},
                       Case{'C', CdDrive::kCommandTime + DriveState::kTrayTravel}}) {
    const size_t from = wire_.got.size();
    Ask(c.letter);
    ASSERT_GT(wire_.got.size(), from) << c.letter;
    // The extra ch is the first character's own time on the line; each later byte follows exactly
    // one character time after the one before.
    EXPECT_EQ(wire_.got[from].time, sentAt_ + c.work + ch) << c.letter;
    for (size_t i = from; i < wire_.got.size(); ++i) {
      EXPECT_EQ(wire_.got[i].format, CdDrive::Format());
      if (i > from) {
        EXPECT_EQ(wire_.got[i].time - wire_.got[i - 1].time, ch) << c.letter << " byte " << i;
      }
    }
    EXPECT_EQ(drive_->nextEventTime(), pc::kNever);
  }
}

TEST_F(CdDriveTest, TrayAndPlaybackTransitions) {
  Make(Loaded(5));
  EXPECT_EQ(AskOne('P'), "Wiedergabe Titel 01");
  EXPECT_EQ(Flags(), "-IAP");
  EXPECT_TRUE(drive_->state().playing());
  EXPECT_EQ(Json(), R"("drive":{"tray":"closed","disc":5,"playing":true,"track":1})");

  EXPECT_EQ(AskOne('Q'), "Stop");
  EXPECT_EQ(Flags(), "-IA-");
  EXPECT_EQ(AskOne('P'), "Wiedergabe Titel 01");

  // Opening stops playback; a CD lying in the open tray is not in the drive.
  EXPECT_EQ(AskOne('O'), "Schublade offen");
  EXPECT_TRUE(drive_->state().trayOpen());
  EXPECT_FALSE(drive_->state().playing());
  EXPECT_EQ(drive_->state().disc(), 5);
  EXPECT_EQ(Flags(), "O---");
  EXPECT_EQ(Json(), R"("drive":{"tray":"open","disc":5,"playing":false,"track":null})");
  EXPECT_EQ(AskOne('O'), "Schublade offen");  // already open: answered at once
  EXPECT_EQ(AskOne('P'), "Fehler: Schublade offen");
  EXPECT_EQ(AskOne('+'), "Fehler: Schublade offen");
  EXPECT_EQ(Flags(), "O---");

  // The drive was playing when the tray opened, yet closing it does not resume playback: the CD is
  // recognised again and waits at track 1.
  EXPECT_EQ(AskOne('C'), "Schublade zu, CD erkannt");
  EXPECT_FALSE(drive_->state().trayOpen());
  EXPECT_EQ(Flags(), "-IA-");
  EXPECT_EQ(drive_->state().track(), 1);
}

TEST_F(CdDriveTest, TrayIsNeitherOpenNorClosedWhileMoving) {
  Make(Loaded(4));
  drive_->transmit('O', CdDrive::Format());
  // Command time plus half the travel lands in the middle of the movement, where the tray counts
  // as not open and the CD cannot be taken yet.
  Wait(CdDrive::kCommandTime + DriveState::kTrayTravel / 2);
  EXPECT_EQ(drive_->state().tray(), DriveState::Tray::Opening);
  EXPECT_FALSE(drive_->state().trayOpen());
  EXPECT_FALSE(drive_->state().takeDisc());
  EXPECT_EQ(Json(), R"("drive":{"tray":"opening","disc":4,"playing":false,"track":null})");
  clock_.runUntilIdle();
  EXPECT_TRUE(drive_->state().trayOpen());
}

// Only play and skip are refused without a CD. Stop and close answer normally, and T still sends
// its five lines, with zeros in them.
TEST_F(CdDriveTest, EmptyDriveRefusesPlayAndSkip) {
  Make();
  EXPECT_EQ(AskOne('P'), "Fehler: keine CD");
  EXPECT_EQ(AskOne('+'), "Fehler: keine CD");
  EXPECT_EQ(AskOne('-'), "Fehler: keine CD");
  EXPECT_EQ(AskOne('Q'), "Stop");
  EXPECT_EQ(AskOne('C'), "Schublade zu, keine CD");
  EXPECT_EQ(Flags(), "----");
  const Time t = PlayTime();
  EXPECT_EQ(t.track, 0);
  EXPECT_EQ(t.index, 0);
  EXPECT_EQ(t.minutes, 0);
  EXPECT_EQ(t.seconds, 0);
}

TEST_F(CdDriveTest, TimeLinesHaveTheirNumbersInTheReadColumns) {
  Make(Loaded(3));
  Ask('P');
  // The letters' own command and line times pass on top of these 65 seconds. The expected 1:05
  // leaves them less than one second in total.
  Wait(pc::Seconds(65));
  const auto l = Ask('T');
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], "Laufzeit");
  EXPECT_EQ(l[1], "Titel  : 01");
  EXPECT_EQ(l[2], "Index  : 01");
  EXPECT_EQ(l[3], "Min  : 01");
  EXPECT_EQ(l[4], "Sek  : 05");
}

// The position has to come from the clock when it is asked for, as a playing drive schedules
// nothing. Otherwise runUntilIdle in Ask would not return before the disc had played to its end.
TEST_F(CdDriveTest, PlayTimeFollowsTheClockWithoutEventsAndCrossesTrackEnds) {
  Make(Loaded(3));
  const std::vector<int> tracks = DriveState::TrackSeconds(3);
  Ask('P');
  EXPECT_EQ(drive_->nextEventTime(), pc::kNever);  // playing keeps no events

  Time t = PlayTime();
  EXPECT_EQ(t.track, 1);
  EXPECT_EQ(t.minutes * 60 + t.seconds, 0);

  Wait(pc::Seconds(tracks[0]) + pc::Seconds(10));
  t = PlayTime();
  EXPECT_EQ(t.track, 2);
  EXPECT_EQ(t.index, 1);
  EXPECT_EQ(t.minutes * 60 + t.seconds, 10);
  EXPECT_EQ(drive_->state().track(), 2);
  EXPECT_EQ(drive_->state().trackSeconds(), 10);

  // Two track ends at once.
  Wait(pc::Seconds(tracks[1] - 10 + tracks[2] + 7));
  // The wait was made up of the rest of track 2 (tracks[1] - 10), the whole of track 3 and 7
  // seconds more, so playback is at 0:07 of track 4.
  t = PlayTime();
  EXPECT_EQ(t.track, 4);
  EXPECT_EQ(t.minutes * 60 + t.seconds, 7);

  // Stopping returns to the start of the track and the time stands still.
  Ask('Q');
  Wait(pc::Seconds(30));
  t = PlayTime();
  EXPECT_EQ(t.track, 4);
  EXPECT_EQ(t.minutes * 60 + t.seconds, 0);
}

TEST_F(CdDriveTest, EndOfTheDiscStopsPlayback) {
  Make(Loaded(1));
  const std::vector<int> tracks = DriveState::TrackSeconds(1);
  const int total = std::accumulate(tracks.begin(), tracks.end(), 0);
  Ask('P');
  Wait(pc::Seconds(total - 2));
  EXPECT_TRUE(drive_->state().playing());
  EXPECT_EQ(drive_->state().track(), static_cast<int>(tracks.size()));
  // Two seconds were left on the disc, so three more go one second past its end: the drive shows
  // itself stopped, keeps the CD and is back at track 1.
  Wait(pc::Seconds(3));
  EXPECT_FALSE(drive_->state().playing());
  EXPECT_EQ(Json(), R"("drive":{"tray":"closed","disc":1,"playing":false,"track":1})");
  EXPECT_EQ(Flags(), "-IA-");
  const Time t = PlayTime();
  EXPECT_EQ(t.track, 1);
  EXPECT_EQ(t.minutes * 60 + t.seconds, 0);
}

TEST_F(CdDriveTest, SkipStopsAtBothEndsOfTheDisc) {
  Make(Loaded(2));  // 10 tracks
  EXPECT_EQ(AskOne('-'), "Titel 01");
  // Nine skips lead from track 1 to track 10, with a leading zero below 10. One more answers
  // "Titel 10" again instead of an error.
  for (int n = 2; n <= 10; ++n) EXPECT_EQ(AskOne('+'), "Titel " + std::string(n < 10 ? "0" : "") + std::to_string(n));
  EXPECT_EQ(AskOne('+'), "Titel 10");
  EXPECT_EQ(drive_->state().track(), 10);
  EXPECT_FALSE(drive_->state().playing());  // skipping does not start playback
  EXPECT_EQ(AskOne('-'), "Titel 09");
  EXPECT_EQ(AskOne('P'), "Wiedergabe Titel 09");
}

TEST_F(CdDriveTest, SkipWhilePlayingStartsTheNewTrackFromItsBeginning) {
  Make(Loaded(2));
  Ask('P');
  Wait(pc::Seconds(30));
  Ask('+');
  // The 30 seconds played in track 1 must not carry over: 4 seconds after the skip, track 2 is at
  // 0:04.
  Wait(pc::Seconds(4));
  Time t = PlayTime();
  EXPECT_EQ(t.track, 2);
  EXPECT_EQ(t.minutes * 60 + t.seconds, 4);
  EXPECT_TRUE(drive_->state().playing());
  Ask('-');
  Ask('-');  // at track 1: back to its start
  Wait(pc::Seconds(2));
  t = PlayTime();
  EXPECT_EQ(t.track, 1);
  EXPECT_EQ(t.minutes * 60 + t.seconds, 2);
}

TEST_F(CdDriveTest, TrackListCarriesEveryTrackInItsColumns) {
  Make(Loaded(7));
  const std::vector<int> tracks = DriveState::TrackSeconds(7);
  const auto l = Ask('A');
  // Two header lines and the closing "Ende" come on top of the tracks. CD 7 has 8 + 7 = 15 tracks,
  // so 18 lines are due.
  ASSERT_EQ(l.size(), tracks.size() + 3);
  EXPECT_EQ(l[1], " Nr Min Sek");
  EXPECT_EQ(l.back(), "Ende");
  for (size_t i = 0; i < tracks.size(); ++i) {
    const std::string& line = l[i + 2];
    EXPECT_EQ(line.find("Ende"), std::string::npos);
    // Fields three wide at columns 1, 5 and 9 lie right under " Nr", "Min" and "Sek" of the header
    // line.
    EXPECT_EQ(Field(line, 1), static_cast<int>(i + 1)) << line;
    EXPECT_EQ(Field(line, 5), tracks[i] / 60) << line;
    EXPECT_EQ(Field(line, 9), tracks[i] % 60) << line;
  }
  for (size_t i = 0; i + 1 < l.size(); ++i) EXPECT_EQ(l[i].find("Ende"), std::string::npos) << l[i];
}

TEST_F(CdDriveTest, TrackListOfAnEmptyDriveIsJustHeadersAndTheEnd) {
  Make();
  const auto l = Ask('A');
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "Keine CD");
  EXPECT_EQ(l[2], "Ende");
}

TEST(CdDriveDiscs, EveryCdHasItsOwnTrackList) {
  std::set<std::vector<int>> seen;
  for (int n = 1; n <= DriveState::kDiscCount; ++n) {
    const std::vector<int> t = DriveState::TrackSeconds(n);
    EXPECT_EQ(t.size(), static_cast<size_t>(8 + n));
    // The lower bound lets other tests play 10 or 30 seconds into a track without meeting its end;
    // the upper one keeps the minutes to two digits.
    for (int s : t) {
      EXPECT_GE(s, 60);
      EXPECT_LT(s, 100 * 60);
    }
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 12u);
  // Numbers outside 1 to 12 give an empty list. Inside, the lists run from 9 tracks for CD 1 to 20
  // for CD 12.
  EXPECT_TRUE(DriveState::TrackSeconds(0).empty());
  EXPECT_TRUE(DriveState::TrackSeconds(13).empty());
}

// A silent drive does not merely lose its answers: the letters schedule no work, so the O among
// them leaves the tray closed.
TEST_F(CdDriveTest, SilentDriveNeverAnswers) {
  SimConfig c = Loaded(4);
  c.driveSilent = true;
  Make(c);
  for (char letter : std::string("SOCPQ+-TA")) {
    drive_->transmit(static_cast<uint8_t>(letter), CdDrive::Format());
    EXPECT_EQ(drive_->nextEventTime(), pc::kNever);
  }
  Wait(pc::Seconds(20));
  EXPECT_TRUE(wire_.got.empty());
  EXPECT_EQ(drive_->state().disc(), 4);
  EXPECT_FALSE(drive_->state().trayOpen());
}

TEST_F(CdDriveTest, OtherBytesAndDamagedLettersAreNoCommands) {
  Make(Loaded(4));
  std::vector<std::string> logged;
  drive_->setLog([&](const std::string& s) { logged.push_back(s); });
  for (uint8_t b : {uint8_t('s'), uint8_t('x'), uint8_t('\r'), uint8_t('\n'), uint8_t(0), uint8_t(0xFF)})
    drive_->transmit(b, CdDrive::Format());
  EXPECT_EQ(drive_->nextEventTime(), pc::kNever);

  // These vary the speed, the data bits with parity, and the stop bits. The letter O is a valid
  // command, so only the format can be the reason for ignoring it.
  const pc::LineFormat other[] = {pc::LineFormat::Make(9600), pc::LineFormat::Make(38400, 7, pc::Parity::Even),
                                  pc::LineFormat::Make(38400, 8, pc::Parity::None, 2)};
  for (const pc::LineFormat& f : other) {
    drive_->transmit('O', f);
    EXPECT_EQ(drive_->nextEventTime(), pc::kNever);
  }
  clock_.runUntilIdle();
  EXPECT_TRUE(wire_.got.empty());
  EXPECT_FALSE(drive_->state().trayOpen());
  // One entry for each letter in a foreign format; the six unknown bytes sent earlier add none.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_NE(logged[0].find("framing error"), std::string::npos) << logged[0];
}

// All four letters go out at the same clock time and have to queue. Each answer shows the state at
// its turn: the second S reports "O---" because it is handled only after the tray has opened.
TEST_F(CdDriveTest, CommandsSentBackToBackAreAnsweredInTurn) {
  Make(Loaded(6));
  drive_->transmit('P', CdDrive::Format());
  drive_->transmit('S', CdDrive::Format());
  drive_->transmit('O', CdDrive::Format());
  drive_->transmit('S', CdDrive::Format());
  clock_.runUntilIdle();
  const auto l = LinesFrom(0);
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "Wiedergabe Titel 01");
  EXPECT_EQ(l[1].substr(6), "-IAP");
  EXPECT_EQ(l[2], "Schublade offen");
  EXPECT_EQ(l[3].substr(6), "O---");
}

TEST_F(CdDriveTest, MechanismTakesAndLaysCdsOnlyInTheOpenTray) {
  Make(Loaded(5));
  std::vector<std::string> logged;
  drive_->setLog([&](const std::string& s) { logged.push_back(s); });
  EXPECT_FALSE(drive_->state().takeDisc());  // tray closed
  EXPECT_FALSE(drive_->state().putDisc(7));
  Ask('O');
  EXPECT_FALSE(drive_->state().putDisc(7));  // tray occupied
  EXPECT_EQ(drive_->state().takeDisc(), 5);
  EXPECT_FALSE(drive_->state().disc());
  EXPECT_FALSE(drive_->state().takeDisc());
  EXPECT_EQ(Json(), R"("drive":{"tray":"open","disc":null,"playing":false,"track":null})");
  // The tray is open and empty here, so the number alone is the reason for refusing 0 and 13.
  EXPECT_FALSE(drive_->state().putDisc(0));
  EXPECT_FALSE(drive_->state().putDisc(13));
  EXPECT_TRUE(drive_->state().putDisc(7));
  EXPECT_EQ(drive_->state().disc(), 7);
  EXPECT_EQ(Flags(), "O---");
  EXPECT_EQ(AskOne('C'), "Schublade zu, CD erkannt");
  EXPECT_EQ(Flags(), "-IA-");
  // The length tells the discs apart: 15 + 3 lines for CD 7, where the CD 5 taken out would give
  // 13 + 3.
  EXPECT_EQ(Ask('A').size(), DriveState::TrackSeconds(7).size() + 3);

  bool tookLogged = false, laidLogged = false;
  for (const auto& s : logged) {
    tookLogged |= s.find("CD 5 taken") != std::string::npos;
    laidLogged |= s.find("CD 7 laid") != std::string::npos;
  }
  EXPECT_TRUE(tookLogged);
  EXPECT_TRUE(laidLogged);
}

TEST_F(CdDriveTest, ResetReturnsToTheStartState) {
  Make(Loaded(9));
  Ask('O');
  drive_->state().takeDisc();
  // Still unfinished when reset comes. Reset must drop this command and restore the configured CD
  // 9, although the disc was taken out of the tray.
  drive_->transmit('C', CdDrive::Format());
  drive_->reset();
  EXPECT_EQ(drive_->nextEventTime(), pc::kNever);
  EXPECT_EQ(drive_->state().disc(), 9);
  EXPECT_EQ(drive_->state().tray(), DriveState::Tray::Closed);
  EXPECT_EQ(Flags(), "-IA-");
}

}  // namespace
