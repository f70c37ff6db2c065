#pragma once
// A traced session played again: both lines answered from the trace, each
// frame, CD letter, modem line and format change the program makes checked
// against the recorded one, the operator's keys and lines taken from it.
//
// Bytes the machine sent come at the time they came in the trace, counted
// from the program's own last action on that line (the end of the frame
// they answer, say), so the session keeps its timing however long the
// operator took. The replay ends where the trace does: with the recorded
// exit code, or, at the first difference, with kDifferenceCode and a
// message naming the record and both values.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lines/line.h"
#include "platform/time/clock.h"
#include "platform/time/time.h"
#include "trace/reader.h"

namespace trace {

constexpr int kDifferenceCode = 3;

class Replay;

// The far end of one COM port, played from the trace.
class ReplayLine : public pc::LineBackend {
 public:
  ReplayLine(Replay& replay, int com) : replay_(replay), com_(com) {}
  void transmit(uint8_t byte, const pc::LineFormat& format) override;
  void formatChanged(const pc::LineFormat& format) override;
  bool setModemLines(bool dtr, bool rts) override;
  // A byte from the machine, into the UART.
  void deliver(uint8_t byte, const pc::LineFormat& format);

 private:
  Replay& replay_;
  int com_;
};

// Where a record lies in the trace file: the replay keeps only this of the
// records it has not come to yet and reads each again when it gets there.
struct RecordPlace {
  uint64_t offset = 0;
  uint32_t length = 0;  // without the newline
  uint32_t number = 0;  // the line of the file, from 1
};

// Places in the order of the file, kept in blocks: growing copies nothing,
// so the index stays at 16 bytes a record (a vector doubling its room and
// copying into a smaller one at the end holds two to three times that).
class Places {
 public:
  void push_back(const RecordPlace& p) {
    if (size_ % kBlock == 0) blocks_.push_back(std::make_unique<RecordPlace[]>(kBlock));
    blocks_.back()[size_ % kBlock] = p;
    ++size_;
  }
  const RecordPlace& operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  static constexpr size_t kBlock = 4096;
  std::vector<std::unique_ptr<RecordPlace[]>> blocks_;
  size_t size_ = 0;
};

// Lines of the trace file read again at their places, through a buffer, as
// a line's records come in the order of the file.
class TraceLines {
 public:
  explicit TraceLines(int fd) : fd_(fd) {}
  // The text of the line at `p`; false when it cannot be read (the file
  // changed under the replay).
  bool get(const RecordPlace& p, std::string_view& text);

 private:
  int fd_;
  std::string buf_;
  uint64_t start_ = 0;
};

class Replay : public pc::Device {
 public:
  // How the replay ends the program: the exit code and a line for stderr
  // (empty when there is nothing to say).
  using Stop = std::function<void(int code, const std::string& message)>;

  // What a first pass through the file found: the places of each line's
  // records and of the operator's input, up to the session's end.
  struct Index {
    Places line[2];
    Places inputs;
    Places screens;      // what the console wrote
    size_t records = 0;  // of the session, its end included
    pc::Time last = 0;   // the latest machine time of its records
    std::optional<Record> end;
    RecordPlace endPlace;
  };

  // False with `error` set when the file cannot be read or holds no session
  // of the program; `skipped` gets a note for each malformed line (the
  // first thousand, then how many more).
  static std::unique_ptr<Replay> Load(const std::string& path, std::vector<std::string>& skipped, std::string& error);
  // Over `fd`, which it owns.
  Replay(int fd, Index index);
  ~Replay() override;

  // The backend for COM1 or COM2.
  ReplayLine& line(int com) { return *lines_[com == 1 ? 0 : 1].backend; }
  // Starts on `clock` (the replay is a device on it; attach it there).
  void start(pc::Clock& clock, Stop stop);

  // What the program writes on the console, checked against the trace's
  // screen records (when it has any and the check is on) as a stream: a
  // difference stops the replay once the program's line is complete.
  void wrote(std::string_view cp437);
  // Off: only the lines and the input are checked, as for a trace written
  // before screen records were.
  void checkScreen(bool on) { checkScreen_ = on; }
  // Called before each action of the program is checked, so that what it
  // wrote before and has not yet handed to wrote() is checked first.
  void setBeforeAction(void (*hook)()) { beforeAction_ = hook; }
  // After a replay that ended as the trace does: "replay: 186 records
  // matched, 35.2 s of machine time in 8 ms".
  std::string summary() const;
  bool differed() const { return differed_; }

  // The operator's input, for the console.
  int readKey();
  std::vector<int> readLineKeys();
  // The program ends with `code` on its own: the code to end with instead
  // (a difference, or the trace goes on), with its message.
  std::optional<std::pair<int, std::string>> programEnded(int code);
  bool stopped() const { return stopped_; }

  // Device
  pc::Time nextEventTime() const override;
  void runEvent(pc::Time now) override;

 private:
  friend class ReplayLine;
  struct Due {
    uint8_t byte;
    pc::Time at;       // replay time
    pc::Time trace;    // when it came in the trace
    pc::Time recordT;  // its record's time
    RecordPlace record;
  };
  // A record the program has not yet gone past.
  struct Open {
    RecordPlace place;
    pc::Time t = 0;
  };
  struct Line {
    std::unique_ptr<ReplayLine> backend;
    Places places;
    std::unique_ptr<TraceLines> file;
    // The records from `windowBase` on that have been read again.
    std::deque<Record> window;
    size_t windowBase = 0;
    // Records passed, kept for their lists' room: reading the next one into
    // such a record allocates nothing.
    std::vector<Record> spare;
    size_t next = 0;       // the next record the program must make
    size_t offset = 0;     // its bytes already matched
    size_t scheduled = 0;  // records before this one are scheduled or passed
    pc::Time anchorTrace = 0, anchorReplay = 0;
    std::deque<Due> due;
    pc::Time lastDue = -(INT64_MAX / 2);
    pc::LineFormat uartFormat, traceFormat;
    bool dtr = false, rts = false;
  };

  static bool MadeByProgram(const Record& r);
  // The line's record `i`, read again when it is not in the window yet.
  const Record& at(Line& l, size_t i);
  // `whole`: with its fields, for a message; else only what is compared.
  Record load(TraceLines& file, const RecordPlace& p, bool whole = false);
  void loadInto(TraceLines& file, const RecordPlace& p, Record& r);
  bool noChange(const Line& l, const Record& r) const;
  void settle(Line& l);
  void matched(Line& l, pc::Time traceTime);
  // Everything of the trace has happened (`scheduledCounts`: or is on its way).
  bool allDone(bool scheduledCounts) const;
  // The first record the program has not yet gone past, if any.
  std::optional<Open> firstOpen(bool scheduledCounts);
  std::optional<RecordPlace> endPlace() const;
  // The first open record, else the end.
  std::optional<RecordPlace> openOrEnd(bool scheduledCounts);
  bool endsFromOutside() const;
  void checkEnd();
  void sent(int com, uint8_t byte);
  void formatSet(int com, const pc::LineFormat& format);
  void modemSet(int com, bool dtr, bool rts);
  const Record& input();
  void beforeInput(bool key);
  // The next key (or typed line) of the trace, where the program waits for it.
  Record takeInput(bool key);
  std::string describe(const Record& r) const;
  std::string difference(const std::optional<RecordPlace>& record, const std::string& program);
  [[noreturn]] void traceEnds();
  [[noreturn]] void differ(const std::optional<RecordPlace>& record, const std::string& program);
  [[noreturn]] void finish(int code, const std::string& message);

  int fd_;
  TraceLines inputFile_, otherFile_;
  std::optional<Record> end_;
  RecordPlace endPlace_;
  Line lines_[2];
  Places inputs_;
  size_t input_ = 0;
  std::optional<Record> inputRecord_;  // inputs_[input_], once read again
  pc::Clock* clock_ = nullptr;
  Stop stop_;
  bool stopped_ = false;
  pc::Time anchorTrace_ = 0, anchorReplay_ = 0;
  // When the replay steps in: the trace's end (an end from outside), or a
  // difference at deadlineRecord_ when the program does not get there.
  pc::Time endAt_ = pc::kNever;
  bool endIsDifference_ = false;
  std::optional<RecordPlace> deadlineRecord_;
  bool deadlineIsEnd_ = false;
  std::optional<RecordPlace> lastDelivered_;  // the record of the machine's last byte

  // The screen records, the next one the program's output must match (read
  // again when the replay gets to it) and how much of it it has; a
  // difference waits for the rest of the program's line.
  const std::string& shown();
  void screenDiffers();
  std::string screenText(std::string_view cp437) const;
  // Difference at the first screen record not yet written in full, if it comes before `before`.
  void screenMissing(size_t before, const std::string& what);
  Places screens_;
  TraceLines screenFile_;
  Record screenRecord_;  // screens_[screen_] once read again, if screenLoaded_
  bool screenLoaded_ = false;
  size_t screen_ = 0, screenOffset_ = 0;
  bool checkScreen_ = true;
  void (*beforeAction_)() = nullptr;
  std::optional<RecordPlace> screenDiff_;
  std::string screenGot_;
  bool differed_ = false;
  size_t records_ = 0;
  pc::Time traceTime_ = 0;  // the trace's machine time, up to its last record
  int64_t startedNs_ = 0;
};

}  // namespace trace
