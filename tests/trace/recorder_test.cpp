// The recorder's records, read back through the trace reader: bytes grouped
// into frames, replies, CD letters and answers as the machine's protocols
// have them, everything else as raw records, and the session's input and end.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cp437.h"
#include "trace/protocol.h"
#include "trace_fixture.h"

using testing_support::Field;
using trace::RecordKind;
using namespace pc::literals;

namespace {

using Bytes = std::vector<uint8_t>;

class RecorderTest : public testing_support::RecorderFixture {
 protected:
  void probe(uint8_t address, const std::string& reply, pc::Time& t) {
    t = send(1, {address, 0x04, 0x00, 0x02}, t);
    t = receive(1, reply, t + pc::Milliseconds(1));
  }
  void dtr(bool high, pc::Time& t) {
    t += pc::Milliseconds(300);
    recorder->line(1).modemLines(high, true, t);
  }
};

TEST_F(RecorderTest, ANinthByteIsRawAndTheNextReplyCountsAsWhatTheProgramReadForIt) {
  pc::Time t = 0;
  dtr(true, t);  // as the bus is opened
  probe(0xA0, "A0MO0400*", t);
  probe(0xA2, "A2MO0400", t);  // the program reads "*A2MO040" for it
  dtr(false, t);
  dtr(true, t);
  probe(0xA3, "A3MO0400", t);  // the drain took the left-over "0"

  const auto r = records();
  std::vector<std::string> kinds;
  kinds.reserve(r.size());
  for (const auto& rec : r) kinds.push_back(Field(rec, "ev"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"modem", "frame", "reply", "raw", "frame", "reply", "modem", "modem",
                                             "frame", "reply"}));
  EXPECT_EQ(Field(r[2], "expected"), "true");
  EXPECT_EQ(Field(r[2], "read"), "<none>") << "read as sent";
  EXPECT_EQ(r[3].bytes, Bytes{'*'});
  EXPECT_FALSE(r[3].sent);
  EXPECT_EQ(Field(r[5], "addr"), "A2") << "what the reply itself carries";
  EXPECT_EQ(Field(r[5], "expected"), "false");
  EXPECT_EQ(Field(r[5], "read"), "2A41324D4F303430");
  EXPECT_EQ(Field(r[9], "expected"), "true");
  EXPECT_EQ(Field(r[9], "read"), "<none>");
}

// A network line's round trip, told once it nears what the bus takes, is a
// record of its line between the exchanges, leaving them whole.
TEST_F(RecorderTest, ARoundTripIsARecordOfItsLine) {
  pc::Time t = 0;
  probe(0xA0, "A0MO0400", t);
  recorder->line(1).roundTrip(410, t + pc::Milliseconds(1));
  probe(0xA2, "A2MO0400", t);
  const auto r = records();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(Field(r[2], "ev"), "rtt");
  EXPECT_EQ(Field(r[2], "line"), "com1");
  EXPECT_EQ(Field(r[2], "ms"), "410");
  EXPECT_EQ(Field(r[3], "ev"), "frame");
  EXPECT_EQ(Field(r[4], "expected"), "true");
}

TEST_F(RecorderTest, FramesAreNamedAsTheSystemNamesItsCommands) {
  struct Case {
    Bytes frame;
    const char* ev;
    const char* module;
    const char* name;
    const char* data;
  };
  const Case cases[] = {
      {{0xA0, 0x02, 0x02, 0x01, 0x2C, 0x02}, "frame", "Teller", "MotorForward", "012C"},
      {{0xB0, 0x01, 0x04, 0x00, 'A', 'B', 0x00, 0x02}, "frame", "Hauptdisplay", "DisplayText", "00414200"},
      {{0xC3, 0x01, 0x01, 0x14, 0x02}, "frame", "Mischerlampe grün", "LampSet", "14"},
      {{0xD0, 0x07, 0x01, 0x01, 0x02}, "frame", "Keyboard", "KeyboardLock", "01"},
      {{0xD0, 0x02, 0x00, 0x02}, "frame", "Keyboard", "<none>", ""},    // a code no operation sends
      {{0x77, 0x01, 0x00, 0x02}, "frame", "<none>", "<none>", ""},      // no module there
      {{0xA0, 0x04, 0x00, 0x05}, "raw", "<none>", "<none>", "<none>"},  // no end byte where it belongs
  };
  pc::Time t = 0;
  for (const Case& c : cases) t = send(1, c.frame, t) + pc::Milliseconds(5);
  const auto r = records();
  ASSERT_EQ(r.size(), std::size(cases));
  for (size_t i = 0; i < r.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(Field(r[i], "ev"), c.ev) << i;
    EXPECT_EQ(Field(r[i], "module"), c.module) << i;
    EXPECT_EQ(Field(r[i], "name"), c.name) << i;
    EXPECT_EQ(Field(r[i], "data"), c.data) << i;
    EXPECT_EQ(r[i].bytes, c.frame) << i;
    EXPECT_TRUE(r[i].sent) << i;
  }
}

TEST_F(RecorderTest, WhatIsOpenWhenTheProgramGivesUpOrEndsIsWrittenAsItIs) {
  pc::Time t = 0;
  dtr(true, t);
  t = send(1, {0xA5, 0x04, 0x00, 0x02}, t);
  t = receive(1, "A5M", t);
  dtr(false, t);  // the program gave up on the reply
  t = send(1, {0xA0, 0x01}, t);
  recorder->end(255, trace::EndCause::Signal, "stopped by SIGTERM");

  const auto r = records();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(Field(r[2], "ev"), "reply");
  EXPECT_EQ(Field(r[2], "short"), "true");
  EXPECT_EQ(Field(r[2], "expected"), "false");
  EXPECT_EQ(r[2].bytes, (Bytes{'A', '5', 'M'}));
  EXPECT_EQ(Field(r[3], "ev"), "modem");
  EXPECT_EQ(Field(r[4], "ev"), "raw");
  EXPECT_EQ(Field(r[4], "why"), "frame cut off");
  EXPECT_EQ(r[4].bytes, (Bytes{0xA0, 0x01}));
  EXPECT_EQ(Field(r[5], "ev"), "end");
  EXPECT_EQ(Field(r[5], "cause"), "signal");
}

TEST_F(RecorderTest, TheCdDriveLineInLettersAndAnswers) {
  pc::Time t = send(2, {'S'}, 0);
  t = receive(2, "Stat: -OIA\r", t);
  t = send(2, {'x'}, t);
  t = receive(2, "\"quoted\"\ttab\x01\r", t);
  t = receive(2, "Laufz", t);
  recorder->end(0, trace::EndCause::Program, "");

  const auto r = records();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(Field(r[0], "ev"), "letter");
  EXPECT_EQ(Field(r[0], "name"), "CdQueryStatus");
  EXPECT_EQ(Field(r[1], "ev"), "answer");
  EXPECT_EQ(Field(r[1], "text"), "Stat: -OIA");
  EXPECT_EQ(r[1].bytes.back(), '\r');
  EXPECT_EQ(Field(r[2], "ev"), "raw") << "no command letter";
  EXPECT_TRUE(r[2].sent);
  EXPECT_EQ(Field(r[3], "text"), "\"quoted\"\ttab\x01") << "escaped in the file, the same read back";
  EXPECT_EQ(Field(r[4], "why"), "answer cut off");
  EXPECT_EQ(r[4].bytes, (Bytes{'L', 'a', 'u', 'f', 'z'}));
}

TEST_F(RecorderTest, ByteTimesAreKeptExactlyWhenTheyDoNotFollowAtTheLinesPace) {
  const pc::Time ct = pc::LineFormat{}.charTime();
  auto us = [](pc::Time t) { return t / 1000 * 1000; };  // what the file keeps
  const pc::Time frameEnd = send(1, {0xA0, 0x04, 0x00, 0x02}, 0);
  const pc::Time first = frameEnd + pc::Milliseconds(3);
  const pc::Time fourth = receive(1, "A0MO", first - ct);
  receive(1, "0400", fourth + pc::Seconds(2));  // a pause of two seconds inside the reply

  const auto frames = records(RecordKind::Frame);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Field(frames[0], "dt"), "<none>") << "a character time apart";
  EXPECT_EQ(frames[0].times.front(), us(ct));
  EXPECT_EQ(frames[0].times.back(), us(frameEnd));
  const auto replies = records(RecordKind::Reply);
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].times.size(), 8u);
  EXPECT_NE(Field(replies[0], "dt"), "<none>");
  EXPECT_EQ(replies[0].times[0], us(first));
  EXPECT_EQ(replies[0].times[3], us(first) + (fourth - first) / 1000 * 1000);
  EXPECT_EQ(replies[0].times[4], us(first) + (fourth + pc::Seconds(2) + ct - first) / 1000 * 1000);
}

TEST_F(RecorderTest, TheOperatorsInputAndTheEnd) {
  recorder->key('1');
  recorder->key(27);
  recorder->key(static_cast<uint8_t>("ä"_cp[0]));
  recorder->typed("12", {'1', '2', '\r'});
  recorder->typed("13", {'1', '2', 8, '3', '\r'});
  recorder->end(255, trace::EndCause::Program, "Keine Antwort öffnen"_cp);
  recorder->key('2');  // nothing after the end

  const auto r = records();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].key, '1');
  EXPECT_EQ(Field(r[0], "char"), "1");
  EXPECT_EQ(Field(r[1], "char"), "<none>") << "ESC has no character";
  EXPECT_EQ(Field(r[2], "char"), "ä");
  EXPECT_EQ(Field(r[3], "text"), "12");
  EXPECT_EQ(Field(r[3], "keys"), "<none>") << "the text and its end say it all";
  EXPECT_EQ(r[3].keys, (std::vector<int>{'1', '2', '\r'}));
  EXPECT_EQ(Field(r[4], "keys"), "[49,50,8,51,13]");
  EXPECT_EQ(r[5].code, 255);
  EXPECT_EQ(Field(r[5], "message"), "Keine Antwort öffnen");
}

// What the console showed: a record per line, broken before what the
// program does next (here a frame) but not by a reply coming in, and the
// rest of a line (a prompt) before a wait; escape sequences also as bytes.
TEST_F(RecorderTest, TheScreenInLinesBetweenTheFramesTheyLedTo) {
  recorder->screen("\x1b[H\x1b[2JSonaria 1.0\n\r");
  recorder->screen("Licht an...");
  pc::Time t = 0;
  t = send(1, {0xB0, 0x05, 0x01, 0x01, 0x02}, t);
  recorder->screen("1 2 3 ");
  t = receive(1, "B0DI0501", t + pc::Milliseconds(1));
  recorder->screen("4 5 6 7 8 \n\r");
  recorder->screen("Bytes : 66 48");
  recorder->screen(" Gr\x81n\r\nAnzahl : ");
  recorder->flush();
  recorder->typed("12", {'1', '2', '\r'});
  recorder->screen("unfinished");
  recorder->end(0, trace::EndCause::Program, "");

  const auto r = records();
  std::vector<std::string> seen;
  seen.reserve(r.size());
  for (const auto& rec : r)
    seen.push_back(rec.kind == RecordKind::Screen ? "screen " + Field(rec, "text") : Field(rec, "ev"));
  EXPECT_EQ(seen, (std::vector<std::string>{"screen \x1b[H\x1b[2JSonaria 1.0\n\r", "screen Licht an...", "frame",
                                            "reply", "screen 1 2 3 4 5 6 7 8 \n\r", "screen Bytes : 66 48 Grün\r\n",
                                            "screen Anzahl : ", "typed", "screen unfinished", "end"}));
  EXPECT_EQ(Field(r[0], "hex"), "1B5B481B5B324A536F6E6172696120312E300A0D");
  EXPECT_EQ(r[0].shown, "\x1b[H\x1b[2JSonaria 1.0\n\r") << "read back as the bytes written";
  EXPECT_EQ(Field(r[5], "hex"), "<none>") << "plain text needs no bytes";
  EXPECT_EQ(r[5].shown, "Bytes : 66 48 Gr\x81n\r\n") << "code page 437 inside";
}

}  // namespace

namespace {

// On a paced clock the recorder writes stray bytes once they have been
// quiet for four character times; on a fast one it asks for no event. The
// clock learns of each move without asking (it keeps its earliest event).
TEST(RecorderDevice, StrayBytesAreWrittenWhenQuietOnAPacedClockOnly) {
  for (const auto mode : {pc::Clock::Mode::Paced, pc::Clock::Mode::Fast}) {
    FILE* f = std::tmpfile();
    pc::Clock clock(mode);
    trace::Recorder recorder(std::make_unique<trace::TraceFile>(fileno(f), "scratch"), clock, false);
    clock.attach(&recorder);
    const pc::Time ct = pc::LineFormat{}.charTime();
    EXPECT_EQ(clock.nextEventTime(), pc::kNever) << "nothing waits";
    clock.advanceTo(pc::Milliseconds(10));
    recorder.line(1).received('*', pc::Milliseconds(10));
    recorder.line(1).received('*', pc::Milliseconds(10) + ct);
    if (mode == pc::Clock::Mode::Fast) {
      EXPECT_EQ(clock.nextEventTime(), pc::kNever);
    } else {
      const pc::Time due = pc::Milliseconds(10) + 5 * ct;
      ASSERT_EQ(clock.nextEventTime(), due);
      clock.advanceTo(due - 1);
      EXPECT_EQ(clock.nextEventTime(), due);
      clock.advanceTo(due);
      EXPECT_EQ(clock.nextEventTime(), pc::kNever);
      char buf[256] = {};
      ASSERT_GT(pread(fileno(f), buf, sizeof buf - 1, 0), 0);
      EXPECT_NE(std::string(buf).find(R"("ev":"raw")"), std::string::npos) << buf;
      EXPECT_NE(std::string(buf).find(R"("hex":"2A2A")"), std::string::npos) << buf;
    }
    clock.detach(&recorder);
    std::fclose(f);
  }
}

}  // namespace

namespace {

// A flood at the simulator's network line: noise that is no CD letter goes
// into raw records of many bytes, and what comes far faster than the line
// carries is counted in one record, not written byte by byte.
TEST_F(RecorderTest, AFloodIsCoalescedAndCountedNotRecordedByteByByte) {
  pc::Time t = send(2, {'S'}, 0);
  const size_t flood = 100000;
  for (size_t i = 0; i < flood; ++i) recorder->line(2).sent(static_cast<uint8_t>('x'), t);  // all at once
  t = send(2, {'Q'}, t + pc::Seconds(10));                                                  // at the line's pace again
  recorder->end(0, trace::EndCause::Program, "");
  const auto r = records();
  std::vector<std::string> kinds;
  size_t rawBytes = 0;
  int64_t dropped = 0;
  for (const auto& rec : r) {
    kinds.push_back(Field(rec, "ev"));
    if (rec.kind == RecordKind::Raw) rawBytes += rec.bytes.size();
    if (Field(rec, "ev") == "dropped") dropped = rec.fields.at("bytes").get<int64_t>();
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"letter", "raw", "raw", "raw", "raw", "dropped", "letter", "end"}));
  EXPECT_EQ(rawBytes, 4095u) << "the burst a line is allowed, the letter before it included";
  EXPECT_EQ(static_cast<size_t>(dropped) + rawBytes, flood);
  EXPECT_LT(text().size(), 20000u);
}

}  // namespace
