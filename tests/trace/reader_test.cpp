// Reading a trace back: what makes a line a record, what is reported and
// skipped, and whole lines from a file that is still being written.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trace/reader.h"

namespace {

// Each bad line must be refused with an error that names its reason, and each good one accepted,
// including a kind the reader doesn't know.
TEST(TraceReader, LinesThatAreNoRecordAreToldApart) {
  struct Case {
    const char* line;
    const char* error;  // nullptr: a good record
  };
  // The dt case has three bytes, which need two offsets, one for each byte after the first, but
  // gives only one.
  const Case cases[] = {
      {R"({"ev":"frame","t":1.5,"line":"com1","te":1.503,"hex":"A0040002"})", nullptr},
      {R"({"ev":"something new","t":2})", nullptr},  // kinds of later versions are passed over, not refused
      {R"({"ev":"frame","t":1.5,"line":"com1","hex":"A004)", "not JSON"},
      {R"(["ev","frame"])", "not a JSON object"},
      {R"({"t":1})", "no \"ev\""},
      {R"({"ev":"key","t":-1,"key":49})", "\"t\" is out of range"},
      {R"({"ev":"frame","t":1,"line":"com3","hex":"A0"})", "\"line\" is neither com1 nor com2"},
      {R"({"ev":"reply","t":1,"line":"com1","hex":"4G"})", "\"hex\" holds no bytes"},
      {R"({"ev":"reply","t":1,"line":"com1","hex":""})", "\"hex\" holds no bytes"},
      {R"({"ev":"reply","t":1,"te":0.5,"line":"com1","hex":"4130"})", "\"te\" lies before \"t\""},
      {R"({"ev":"reply","t":1,"te":2,"line":"com1","hex":"413041","dt":[5]})", "\"dt\" does not give one offset"},
      {R"({"ev":"raw","t":1,"line":"com2","hex":"0D","dir":"up"})", "\"dir\" is neither tx nor rx"},
      {R"({"ev":"modem","t":1,"line":"com1","dtr":1,"rts":true})", "\"dtr\" is not true or false"},
      {R"({"ev":"format","t":1,"line":"com2","divisor":3,"bits":9,"parity":"N","stop":1})", "\"bits\" is out of range"},
      {R"({"ev":"key","t":1,"key":4096})", "\"key\" is out of range"},
      {R"({"ev":"typed","t":1,"text":"€"})", "code page 437"},
      {R"({"ev":"end","t":1,"code":"0"})", "\"code\" is not a whole number"},
  };
  for (const Case& c : cases) {
    trace::Record r;
    std::string error;
    const bool ok = trace::ParseRecord(c.line, 7, r, error);
    EXPECT_EQ(ok, c.error == nullptr) << c.line << ": " << error;
    if (c.error) {
      // Only a part of the text is compared, since the message may hold more, such as the column.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.line << ": " << error;
    } else {
      // The number is the one passed in; the line itself carries none.
      EXPECT_EQ(r.number, 7u);
    }
  }
}

// Covers hex with spaces between the bytes, the line number taken from com1, and the times given
// to bytes that come without dt.
TEST(TraceReader, ARecordsBytesAndTheirTimes) {
  trace::Record r;
  std::string error;
  ASSERT_TRUE(
      trace::ParseRecord(R"({"ev":"reply","t":1.000100,"te":1.000400,"line":"com1","hex":"41 30 4D 4F"})", 1, r, error))
      << error;
  EXPECT_EQ(r.kind, trace::RecordKind::Reply);
  EXPECT_EQ(r.line, 1);
  EXPECT_FALSE(r.sent);
  EXPECT_EQ(r.bytes, (std::vector<uint8_t>{0x41, 0x30, 0x4D, 0x4F}));
  // From t to te are 300 microseconds, and four bytes leave three gaps of 100 each. In nanoseconds
  // the second byte is at 1000100000 + 100000 = 1000200000.
  EXPECT_EQ(r.times, (std::vector<pc::Time>{1000100000, 1000200000, 1000300000, 1000400000}))
      << "spread evenly from t to te without dt";
  ASSERT_TRUE(trace::ParseRecord(R"({"ev":"typed","t":3,"text":"grün"})", 2, r, error)) << error;
  // The ü is two bytes in the UTF-8 line but the single key 0x81 here. The return isn't in the
  // text; the reader adds it.
  EXPECT_EQ(r.keys, (std::vector<int>{'g', 'r', 0x81, 'n', '\r'})) << "code page 437, then the line's end";
}

// A te of 1e9 seconds is 10^18 ns, which fits into 64 signed bits, but multiplying it by a byte's
// index before dividing would overflow from index 10 on.
TEST(TraceReader, FarTimesFromAFileAreSpreadWithoutOverflow) {
  trace::Record r;
  std::string error;
  ASSERT_TRUE(trace::ParseRecord(
      R"({"ev":"raw","t":0,"te":1e9,"line":"com1","dir":"rx","hex":")" + std::string(40, '0') + R"("})", 1, r, error))
      << error;
  // Forty hex digits make 20 bytes, so there are 19 steps.
  ASSERT_EQ(r.times.size(), 20u);
  EXPECT_EQ(r.times[1], 52631578947368421);  // 10^18 ns in 19 steps
  // Exactly te: adding up 19 rounded steps of 52631578947368421 would end one nanosecond short.
  EXPECT_EQ(r.times.back(), 1000000000000000000);
  for (size_t i = 1; i < r.times.size(); ++i) EXPECT_GT(r.times[i], r.times[i - 1]) << i;
  // 1e10 seconds would be 10^19 ns, above the signed 64-bit limit of about 9.22 * 10^18, so the
  // line is refused instead of wrapping round.
  EXPECT_FALSE(
      trace::ParseRecord(R"({"ev":"raw","t":0,"te":1e10,"line":"com1","dir":"rx","hex":"0000"})", 2, r, error));
  EXPECT_EQ(error, "\"te\" is out of range");
}

// The replay's fast reading either gives exactly the record the full parse
// gives, or declines and leaves the line to it: never another record, and
// never one the full parse refuses.
TEST(TraceReader, TheFastReadingGivesTheFullParsesRecordOrDeclines) {
  // Compares field by field, so a field added to Record has to be added here too, or a difference
  // in it goes unnoticed.
  auto same = [](const trace::Record& a, const trace::Record& b) {
    return a.number == b.number && a.kind == b.kind && a.t == b.t && a.line == b.line && a.sent == b.sent &&
           a.bytes == b.bytes && a.times == b.times && a.dtr == b.dtr && a.rts == b.rts && a.format == b.format &&
           a.key == b.key && a.keys == b.keys && a.shown == b.shown && a.code == b.code;
  };
  const struct {
    std::string line;
    // What ScanRecord must return. False doesn't mean a bad line: some of these lines are good
    // records that merely need the full parse.
    bool fast;  // read without the full parse
  } cases[] = {
      // As the recorder writes them.
      {R"({"ev":"frame","t":1.001062,"line":"com1","te":1.004193,"addr":"A0","module":"Teller","cmd":"04","name":"MotorProbe","data":"","hex":"A0040002"})",
       true},
      {R"({"ev":"reply","t":1.021369,"line":"com1","te":1.028660,"hex":"41324D4F30343030","addr":"A2","status":"04","expected":false,"read":"2A41324D4F303430"})",
       true},
      {R"({"ev":"raw","t":1.014568,"line":"com1","dir":"rx","hex":"2A2B","te":1.1,"dt":[12345],"why":"no reply due"})",
       true},
      {R"({"ev":"modem","t":1.029287,"line":"com1","dtr":false,"rts":true})", true},
      {R"({"ev":"format","t":0.5,"line":"com2","format":"9600 7E2","divisor":12,"bits":7,"parity":"E","stop":2})",
       true},
      {R"({"ev":"screen","t":0.000000,"text":"\u001b[H\u001b[2JSonaria 1.0\n\r","hex":"1B5B481B5B324A536F6E6172696120312E300A0D"})",
       true},
      {R"({"ev":"screen","t":2.5,"text":"Hauptmenü ╔═╗ \"1\" \\ \/ \u00fc\r\n"})", true},
      {R"({"ev":"answer","t":1.268050,"line":"com2","te":1.273779,"text":"Stat: ----","hex":"537461743A202D2D2D2D0D"})",
       true},
      {R"({"ev":"typed","t":3,"text":"grün"})", true},
      {R"({"ev":"typed","t":3.25,"text":"Grü","keys":[71,114,120,127,129,13]})", true},
      {R"({"ev":"key","t":4.000001,"key":27})", true},
      {R"({"ev":"end","t":9.75,"code":0,"cause":"program"})", true},
      {R"({"ev":"later kind","t":1,"what":null,"n":-2.5e3})", true},
      {R"({"ev":"key","t":1.0000005,"key":49})", true},  // rounded to microseconds as the full parse does
      // Fields in another order, spaces and tabs between them.
      {" {\t\"hex\" : \"A0 04 00 02\" , \"line\":\"com1\",\"t\": 7 ,\"ev\":\"frame\"}\r", true},
      {R"({"dt":[ 0 , 2000 ],"hex":"000102","t":1e-3,"te":0.003,"line":"com2","ev":"reply"})", true},
      // Beyond what the recorder writes: for the full parse.
      {R"({"ev":"frame","t":1,"line":"com1","hex":"\u0041004","x":{"nested":[1]}})", false},
      {R"({"ev":"screen","t":1,"text":"\ud83d\ude00"})", false},
      {R"({"ev":"key","t":1,"key":49,"key":50})", false},
      {R"({"\u0065v":"key","t":1,"key":49})", false},
      {"\xEF\xBB\xBF{\"ev\":\"key\",\"t\":1,\"key\":49}", false},
      // No record at all: declined, the full parse says why.
      {R"({"ev":"frame","t":1.5,"line":"com1","hex":"A004)", false},
      {R"({"ev":"reply","t":1,"line":"com1","hex":"4G"})", false},
      {R"({"ev":"reply","t":1,"te":2,"line":"com1","hex":"413041","dt":[5]})", false},
      {R"({"ev":"key","t":01,"key":49})", false},
      {R"({"ev":"key","t":1,"key":4096})", false},
      {R"({"ev":"typed","t":1,"text":"€"})", false},
      {R"({"ev":"key","t":1000000000.000001,"key":49})", false},
      {"{\"ev\":\"k\xff\",\"t\":1}", false},
      {"{\"ev\":\"key\",\"t\":1,\"key\":49,\"x\":\"\xED\xA0\x80\"}", false},
      {"{\"ev\":\"screen\",\"t\":1,\"text\":\"a\tb\"}", false},
      {R"({"ev":"key","t":1,"key":49}x)", false},
  };
  for (const auto& c : cases) {
    // Names the line in each failure below, as the checks themselves don't print it.
    SCOPED_TRACE(c.line);
    trace::Record fast, full;
    std::string error;
    const bool parsed = trace::ParseRecord(c.line, 3, full, error);
    const bool scanned = trace::ScanRecord(c.line, 3, fast);
    // Declining is checked as well, so a change that sends ordinary recorder lines to the full
    // parse shows up here, although the records would stay right.
    EXPECT_EQ(scanned, c.fast);
    // An accepted line must also be accepted by the full parse and give the same record. After a
    // declined one fast isn't looked at.
    if (scanned) {
      EXPECT_TRUE(parsed) << error;
      EXPECT_TRUE(same(fast, full));
    }
  }
  // A record read into again keeps nothing of the one before.
  trace::Record r;
  // The reply fills bytes, times and line; the key record read into the same r must leave them
  // empty and line at 0.
  ASSERT_TRUE(trace::ScanRecord(R"({"ev":"reply","t":1,"line":"com1","hex":"4130"})", 1, r));
  ASSERT_TRUE(trace::ScanRecord(R"({"ev":"key","t":2,"key":49})", 2, r));
  EXPECT_TRUE(r.bytes.empty() && r.times.empty() && r.line == 0 && r.key == 49);
}

// A file that a writer (w) is still writing while a LineReader reads it.
class FileBeingWritten : public ::testing::Test {
 protected:
  // Opens the file twice, as a writer and a reader would. Separate open calls give each descriptor
  // its own file offset, so writing through w doesn't move the place r reads from.
  void SetUp() override {
    // mkstemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char name[] = "/tmp/sonaria-reader-test-XXXXXX";
    w = mkstemp(name);
    ASSERT_GE(w, 0);
    path = name;
    r = open(name, O_RDONLY);
    ASSERT_GE(r, 0);
  }
  // GoogleTest calls this even after a failed assertion in SetUp.
  void TearDown() override {
    close(r);
    close(w);
    unlink(path.c_str());
  }
  std::string path;
  // -1 until opened, so closing after a failed SetUp hits no other descriptor; close just returns
  // an error.
  int w = -1, r = -1;
  std::string line;
  size_t number = 0;
};

// Goes through a file's life: a line completed in two writes, a truncation with new content, and a
// last line that never gets its end.
TEST_F(FileBeingWritten, WholeLinesOnly) {
  trace::LineReader reader(r);
  ASSERT_EQ(write(w, "one\ntw", 6), 6);
  ASSERT_TRUE(reader.next(line, number));
  EXPECT_EQ(line, "one");
  EXPECT_EQ(number, 1u);
  EXPECT_FALSE(reader.next(line, number)) << "the second line is not complete yet";
  // The second part completes "tw" to "two". The reader must join what it saw before with what
  // comes now, and count one line, not two.
  ASSERT_EQ(write(w, "o\n", 2), 2);
  ASSERT_TRUE(reader.next(line, number));
  EXPECT_EQ(line, "two");
  EXPECT_EQ(number, 2u);

  EXPECT_FALSE(reader.restartIfTruncated());
  ASSERT_EQ(ftruncate(w, 0), 0);  // written anew, and already longer than before
  // Written at offset 0 with pwrite, because ftruncate leaves w's own offset at 8 and a plain
  // write would leave a gap of zero bytes before the text.
  ASSERT_EQ(pwrite(w, "new\nhalf a line", 15, 0), 15);
  // The old offset is 8, where only " a line" follows without a line end, so nothing is handed
  // out.
  EXPECT_FALSE(reader.next(line, number)) << "what follows the old offset is no line of its own";
  // After the restart reading begins at the top and the numbering at 1 again.
  EXPECT_TRUE(reader.restartIfTruncated());
  ASSERT_TRUE(reader.next(line, number));
  EXPECT_EQ(line, "new");
  EXPECT_EQ(number, 1u);
  EXPECT_FALSE(reader.next(line, number));
  // Hands out the unfinished line that next holds back; to be called only when the file has
  // stopped growing.
  ASSERT_TRUE(reader.rest(line, number)) << "at the end of a file that will not grow";
  EXPECT_EQ(line, "half a line");
}

// Two fast traces begin with the same line; a new one already longer than
// the old is told by the bytes read last, not by its first line.
TEST_F(FileBeingWritten, AFileWrittenAnewThatBeginsAlikeIsToldByWhatWasReadLast) {
  trace::LineReader reader(r);
  ASSERT_EQ(write(w, "same\nold\n", 9), 9);
  ASSERT_TRUE(reader.next(line, number));
  ASSERT_TRUE(reader.next(line, number));
  EXPECT_FALSE(reader.next(line, number));
  // Fills bytes 9 to 13, right behind what was read, so the earlier bytes are unchanged and no
  // restart is due.
  ASSERT_EQ(pwrite(w, "more\n", 5, 9), 5);
  EXPECT_FALSE(reader.restartIfTruncated()) << "grown only";
  ASSERT_TRUE(reader.next(line, number));
  EXPECT_EQ(line, "more");
  // Overwrites without truncating. The 21 new bytes are more than the 14 read so far and the first
  // line is the same, so neither size nor beginning gives the change away.
  ASSERT_EQ(pwrite(w, "same\nnew one\nnew two\n", 21, 0), 21);
  EXPECT_TRUE(reader.restartIfTruncated());
  // All three lines come again from the top, "same" included.
  std::vector<std::string> lines;
  while (reader.next(line, number)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"same", "new one", "new two"}));
}

}  // namespace

namespace {

// A line longer than any record is passed over without being held, and the
// lines after it keep their numbers and places.
TEST_F(FileBeingWritten, ALineTooLongForAnyRecordIsPassedOver) {
  trace::LineReader reader(r);
  // Three times the limit, so the line is too long by far and not just at the edge.
  const std::string huge(3 * trace::kMaxRecordLength, '0');
  // The long line appears twice: once with a line end, for next, and once at the end of the file
  // without one, for rest.
  const std::string text = "short\n" + huge + "\nafter\n" + huge;
  ASSERT_EQ(write(w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_TRUE(reader.next(line, number));
  EXPECT_EQ(line, "short");
  EXPECT_FALSE(reader.tooLong());
  // next still returns true for the line passed over; the caller has to ask tooLong, since the
  // empty text alone could be an empty line.
  ASSERT_TRUE(reader.next(line, number));
  EXPECT_TRUE(reader.tooLong());
  EXPECT_EQ(line, "");
  EXPECT_EQ(number, 2u);
  // The offset where the line starts: "short" and its line end take bytes 0 to 5.
  EXPECT_EQ(reader.lineOffset(), 6u);
  ASSERT_TRUE(reader.next(line, number));
  EXPECT_FALSE(reader.tooLong());
  EXPECT_EQ(line, "after");
  EXPECT_EQ(number, 3u);
  // The six bytes before, the whole long line and its line end, so skipped bytes count in the
  // offset.
  EXPECT_EQ(reader.lineOffset(), 6 + huge.size() + 1);
  EXPECT_FALSE(reader.next(line, number));
  ASSERT_TRUE(reader.rest(line, number)) << "the last, cut short and too long";
  EXPECT_TRUE(reader.tooLong());
  EXPECT_EQ(number, 4u);
}

// Columns count from 1. The first line has 27 good characters, so the x is at 28; the cut one has
// 18 and is reported at 19, just past its end. Control characters appear in escaped form, so the
// message can't send them to a terminal.
TEST(TraceReader, TextThatIsNoJsonIsToldByItsColumnInPlainWords) {
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {R"({"ev":"key","t":1,"key":49}x)", "column 28: not JSON (unexpected 'x')"},
      {"{\"ev\":\"key\",\x1b[2J", "column 13: not JSON (unexpected '\\x1b')"},
      {R"({"ev":"key","t":1,)", "column 19: not JSON (the record is cut short)"},
      {"{\"ev\":\"k\xff\"}", "column 9: not JSON (unexpected a byte that is no UTF-8 here)"},
  };
  for (const auto& c : cases) {
    trace::Record rec;
    std::string error;
    EXPECT_FALSE(trace::ParseRecord(c.line, 1, rec, error)) << c.line;
    EXPECT_EQ(error, c.error) << c.line;
    // The 4 comes from the argument here, not from the 1 given to ParseRecord; the error text
    // holds only the column.
    EXPECT_EQ(trace::SkipNote(4, error), std::string("line 4, ") + c.error);
  }
}

}  // namespace
