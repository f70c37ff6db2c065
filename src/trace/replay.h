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
#include <vector>

#include "platform/time/clock.h"
#include "platform/lines/line.h"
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

class Replay : public pc::Device {
 public:
  // How the replay ends the program: the exit code and a line for stderr
  // (empty when there is nothing to say).
  using Stop = std::function<void(int code, const std::string& message)>;

  // False with `error` set when the file cannot be read or holds no session
  // of the program; `skipped` gets a note for each malformed line.
  static std::unique_ptr<Replay> Load(const std::string& path, std::vector<std::string>& skipped,
                                      std::string& error);
  explicit Replay(std::vector<Record> records);
  ~Replay() override;

  // The backend for COM1 or COM2.
  ReplayLine& line(int com) { return *lines_[com == 1 ? 0 : 1].backend; }
  // Starts on `clock` (the replay is a device on it; attach it there).
  void start(pc::Clock& clock, Stop stop);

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
    pc::Time at;     // replay time
    pc::Time trace;  // when it came in the trace
    size_t record;
  };
  struct Line {
    std::unique_ptr<ReplayLine> backend;
    std::vector<size_t> records;  // indices into records_
    size_t next = 0;              // the next record the program must make
    size_t offset = 0;            // its bytes already matched
    size_t scheduled = 0;         // records before this one are scheduled or passed
    pc::Time anchorTrace = 0, anchorReplay = 0;
    std::deque<Due> due;
    pc::Time lastDue = -(INT64_MAX / 2);
    pc::LineFormat uartFormat, traceFormat;
    bool dtr = false, rts = false;
  };

  static bool MadeByProgram(const Record& r);
  const Record& at(const Line& l, size_t i) const { return records_[l.records[i]]; }
  bool noChange(const Line& l, const Record& r) const;
  void settle(Line& l);
  void matched(Line& l, pc::Time traceTime);
  // Everything of the trace has happened (`scheduledCounts`: or is on its way).
  bool allDone(bool scheduledCounts) const;
  // The first record the program has not yet gone past, or null.
  const Record* firstOpen(bool scheduledCounts) const;
  bool endsFromOutside() const;
  void checkEnd();
  void sent(int com, uint8_t byte);
  void formatSet(int com, const pc::LineFormat& format);
  void modemSet(int com, bool dtr, bool rts);
  void beforeInput(bool key);
  // The next key (or typed line) of the trace, where the program waits for it.
  const Record& takeInput(bool key);
  std::string describe(const Record& r) const;
  std::string difference(const Record* record, const std::string& program) const;
  [[noreturn]] void traceEnds();
  [[noreturn]] void differ(const Record* record, const std::string& program);
  [[noreturn]] void finish(int code, const std::string& message);

  std::vector<Record> records_;
  const Record* end_ = nullptr;
  Line lines_[2];
  std::vector<size_t> inputs_;
  size_t input_ = 0;
  pc::Clock* clock_ = nullptr;
  Stop stop_;
  bool stopped_ = false;
  pc::Time anchorTrace_ = 0, anchorReplay_ = 0;
  // When the replay steps in: the trace's end (an end from outside), or a
  // difference at deadlineRecord_ when the program does not get there.
  pc::Time endAt_ = pc::kNever;
  bool endIsDifference_ = false;
  const Record* deadlineRecord_ = nullptr;
  size_t lastDelivered_ = SIZE_MAX;  // the record of the machine's last byte
};

}  // namespace trace
