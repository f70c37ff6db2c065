#pragma once
// The recorder of a session: what crosses COM1 and COM2, decoded into the
// machine's own terms, the operator's input and the program's end, as JSON
// Lines (one object per line; README has the format).
//
// Every record goes to the file with one write() of its whole line, or in
// batches of whole lines, so the file holds only complete records whatever
// ends the program, a kill included. Bytes wait here only until their record
// is complete: a frame until its end byte, a reply until its eighth byte, a
// CD drive answer until its CR; end() writes what is still open as raw
// records.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lines/line.h"
#include "platform/time/clock.h"
#include "platform/time/time.h"
#include "trace/json_writer.h"

namespace trace {

// A file of whole lines, each written with one write() as it comes, or,
// batched, whenever enough have gathered and on flush(). A line is built in
// place at the end of the batch, so a record is copied nowhere on its way.
// A write that fails ends the file at its last whole line (a part of a line
// that went out is cut off again, where the file allows it), is noted once,
// and nothing more is written; the session goes on.
class TraceFile {
 public:
  // A regular file that holds something already is left as it is and
  // refused unless `overwrite`; a pipe or a device (/dev/null) is written as given.
  static std::unique_ptr<TraceFile> Create(const std::string& path, bool overwrite, std::string& error);
  // The refusal Create would give, or empty: for checking before anything starts.
  static std::string Refusal(const std::string& path);
  // Over a descriptor it does not own (tests, benchmarks).
  explicit TraceFile(int fd, std::string name);
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // The next line, one at a time: endLine() closes it and sends it with its
  // newline in one write(), or into the batch; dropLine() forgets it.
  JsonObject line() {
    // Two lines at once would interleave their fields.
    assert(!lineOpen_);
    lineOpen_ = true;
    return JsonObject(batch_);
  }
  void endLine(JsonObject& line) {
    line.close();
    batch_.push('\n');
    lineOpen_ = false;
    if (!batched_ || batch_.size() >= batchSize_) flush();
  }
  void dropLine(JsonObject& line);
  void setBatched(bool batched);
  // What the batch holds, now.
  void flush();
  int fd() const { return fd_; }
  // Written or waiting in the batch.
  uint64_t bytesRecorded() const { return written_ + batch_.size(); }
  // A write failed: the file holds less than the session.
  bool failed() const { return failed_; }
  // Where the note of a failed write goes (one line, without its newline);
  // stderr with "sonaria: " before it unless set.
  void setNotes(std::function<void(const std::string&)> notes) { notes_ = std::move(notes); }

 private:
  static std::string RefusalText(const std::string& path, uint64_t size);
  int fd_;
  bool owned_ = false;
  std::string name_;
  bool failed_ = false;
  std::function<void(const std::string&)> notes_;
  uint64_t written_ = 0;
  bool batched_ = false;
  size_t batchSize_ = 65536;  // written once this much has gathered
  bool lineOpen_ = false;
  TextBuffer batch_;
};

// Who stopped the program, as the end record names it.
enum class EndCause { Program, Signal, Line, Input };

class Recorder;

// The tap on one line, with the decoder of what that line carries.
class LineRecorder : public pc::LineTap {
 public:
  LineRecorder(Recorder& recorder, int com) : recorder_(recorder), com_(com) { setFormat(format_); }
  void modemLines(bool dtr, bool rts, pc::Time at) override;
  void formatChanged(const pc::LineFormat& format, pc::Time at) override;
  void gone(const std::string& why, pc::Time at) override;
  // Bytes that crossed in a format their receiver does not use are raw
  // bytes with that reason, never a record of what they would have been.
  void misread(bool sent, uint8_t byte, pc::Time at, std::string_view why) override;
  void back(const std::string& what, pc::Time at) override;
  void roundTrip(uint32_t ms, pc::Time at) override;
  // Writes what is still open as raw records.
  virtual void finish() = 0;
  // Writes how many bytes a flood left out, if any are not said yet.
  void finishDropped() {
    writeDropped(0);
    writeDropped(1);
  }
  // Writes bytes that belong to no record, so they do not wait for the next one.
  void strays() {
    closeMisread();
    settle();
  }
  // When bytes that belong to no record have been quiet long enough to be
  // written, or kNever.
  virtual pc::Time straysDue() const { return pc::kNever; }

 protected:
  // Bytes of one record with the time each crossed the line, held in place:
  // nothing is allocated or checked for room as they come, byte by byte.
  class Bytes {
   public:
    // The longest run a record holds: a CD drive answer without its end.
    static constexpr size_t kMax = 1024;
    void add(uint8_t b, pc::Time t) {
      assert(size_ < kMax);
      bytes_[size_] = b;
      times_[size_] = t;
      ++size_;
    }
    std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }
    std::span<const pc::Time> times() const { return {times_.data(), size_}; }
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    void clear() { size_ = 0; }

   private:
    std::array<uint8_t, kMax> bytes_;
    std::array<pc::Time, kMax> times_;
    size_t size_ = 0;
  };
  // A record about this line, its time and line fields filled in; `own`
  // as for Recorder::begin.
  JsonObject begin(std::string_view ev, pc::Time at, bool own);
  // The same for bytes: "t" of the first, "te" of the last, "dt" when they
  // did not follow each other one character time apart.
  JsonObject begin(std::string_view ev, const Bytes& b, bool own);
  // `why` is one of the recorder's own words.
  void raw(bool sent, Bytes& b, std::string_view why);
  // Whether to record a byte that crossed at `at`: bytes far faster than
  // the line carries (a flood at the simulator's network line) are counted,
  // not recorded, and a "dropped" record says how many once they slow down.
  bool admit(bool sent, pc::Time at) {
    Budget& b = budget_[sent ? 0 : 1];
    if (!b.started) [[unlikely]] {
      b.started = true;
      b.credit = floodMost_;
      b.last = at;
    }
    b.credit = std::min(floodMost_, b.credit + std::max<pc::Time>(0, at - b.last));
    b.last = at;
    if (b.credit >= floodCost_) [[likely]] {
      b.credit -= floodCost_;
      if (b.dropped) [[unlikely]]
        admittedAfterDrops(sent);
      return true;
    }
    if (b.dropped++ == 0) b.firstDropped = at;
    b.lastDropped = at;
    return false;
  }
  void admittedAfterDrops(bool sent);
  void writeDropped(int dir);
  inline void write(JsonObject& record);
  // Writes the misread bytes gathered so far; each record of this line
  // starts with it.
  void closeMisread() {
    if (!misread_.empty()) writeMisread();
  }
  // Called before a modem, format or gone record.
  virtual void settle() = 0;
  virtual void dtrDropped() {}

  Recorder& recorder_;
  int com_;
  pc::LineFormat format_;
  // Of format_, worked out once per change rather than per byte.
  pc::Time charTime_ = 0;
  bool dtr_ = false;

 private:
  void setFormat(const pc::LineFormat& format);
  // A byte's share of the flood budget, and the budget's burst.
  pc::Time floodCost_ = 1, floodMost_ = 1;
  void writeMisread();
  Bytes misread_;
  bool misreadSent_ = false;
  std::string misreadWhy_;
  struct Budget {
    bool started = false;
    pc::Time credit = 0, last = 0;
    uint64_t dropped = 0;
    pc::Time firstDropped = 0, lastDropped = 0;
  };
  Budget budget_[2];  // from the PC, to it
};

// As a device on a paced clock it also writes stray bytes once they have
// been quiet a while, so a follower sees them without waiting for the next
// record; on a fast clock it asks for no events (tracing must not change
// how a fast run's time goes) and they wait for the next record or flush().
class Recorder : public pc::Device {
 public:
  struct LineInfo {
    std::string name;  // "com1"
    std::string what;  // "simulated module bus", "/dev/ttyUSB0"
  };

  // `wallTimes`: records carry the wall time (UTC) too, as in paced mode.
  // Each record is in the file at once unless the file is batched; then
  // flush() (before each wait for the operator) and end() write the batch.
  Recorder(std::unique_ptr<TraceFile> file, const pc::Clock& clock, bool wallTimes);
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The first record: the program, its mode and what each line is.
  void session(std::string_view program, std::string_view version, const std::vector<LineInfo>& lines);
  // The tap for COM1 (module bus) or COM2 (CD drive).
  LineRecorder& line(int com);

  // A key the program took (CP437 code, 27 for ESC, 256 for an ignored key).
  void key(int key);
  // A typed line: its text (CP437) and, when they made more than the text
  // and its end, the keys as typed.
  void typed(std::string_view cp437, const std::vector<int>& keys);
  // What the program wrote on the console (CP437), as it wrote it: one
  // record per line (up to CR LF or LF CR), and what there is of a line
  // before each wait for the operator and before each record of the
  // program's own doing (a frame, a letter, a key, ...), so that the
  // trace reads "what was shown, what went on the wire".
  void screen(std::string_view cp437);
  // The text screen() gets next began to be written now: its record's time.
  void screenStarts();
  // Called before each record of the program's own doing, so that what it
  // showed before and has not yet handed to screen() comes first.
  void setBeforeOwnRecord(void (*hook)()) { beforeOwnRecord_ = hook; }
  // The program's end, after what is still open on the lines.
  void end(int code, EndCause cause, std::string_view messageCp437);
  // Before a wait for the operator: stray bytes written as their raw record
  // (nothing may follow them for a while), and the batch.
  void flush();

  // Device
  pc::Time nextEventTime() const override;
  void runEvent(pc::Time now) override;
  // A line's stray bytes are due to be written at another time.
  void straysMoved() {
    if (clock_.mode() == pc::Clock::Mode::Paced) nextEventMoved();
  }

  TraceFile& file() { return *file_; }
  const pc::Clock& clock() const { return clock_; }

 private:
  friend class LineRecorder;
  void write(JsonObject& record) {
    if (ended_)
      file_->dropLine(record);
    else
      file_->endLine(record);
  }
  // `own`: a record of what the program does (not a reply, an answer, raw
  // bytes or a screen line), which what it showed before led to, so that
  // comes first; what comes to it from the machine does not break a screen line.
  JsonObject begin(std::string_view ev, pc::Time at, bool own);
  // One screen record; the text may be screen_ itself, which the caller clears.
  void writeScreen(std::string_view text);
  // The record of screen_ and `cp437` up to the first line end in `cp437`,
  // and how much of it that took; 0 when it has none (nothing written).
  size_t screenLine(std::string_view cp437);

  std::unique_ptr<TraceFile> file_;
  const pc::Clock& clock_;
  bool wallTimes_;
  std::unique_ptr<LineRecorder> lines_[2];
  bool ended_ = false;
  std::string screen_;  // written on the console, not yet in a record
  pc::Time screenAt_ = 0;
  bool screenStarted_ = false;  // screenAt_ is set for what comes next
  bool screenPlain_ = true;     // the record being gathered is plain text
  void (*beforeOwnRecord_)() = nullptr;
};

inline void LineRecorder::write(JsonObject& record) { recorder_.write(record); }

}  // namespace trace
