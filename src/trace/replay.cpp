/*
 * Plays a recorded trace back to the program in place of the machine on both lines and of the
 * operator, and checks that the program does what the trace says. Load() indexes the file into
 * places per line, for inputs and for screen text; records are read again by place when needed.
 * Once start() has set the clock and the stop, each action of the program is compared with its
 * line's next record, then matched(), settle() and checkEnd() move the anchors, schedule the
 * machine's next bytes and set a new deadline. The clock calls runEvent() to deliver those bytes
 * or to act on the deadline. A difference during the run leaves through finish(), which does not
 * return, so code after differ() or traceEnds() counts on not being reached.
 */
#include "trace/replay.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/cp437.h"
#include "trace/json_writer.h"
#include "trace/protocol.h"

namespace trace {

namespace {

// A program's line that differs from the trace is read on this far, to its end, for the message.
constexpr size_t kScreenDiffMax = 200;

// Real time, used just for the duration in summary(); the replay itself is scheduled on the
// pc::Clock.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Both orders count, as in the recorder's screen records; a lone CR or LF does not end a line.
bool EndsLine(const std::string& s) {
  const size_t n = s.size();
  return n >= 2 && ((s[n - 2] == '\r' && s[n - 1] == '\n') || (s[n - 2] == '\n' && s[n - 1] == '\r'));
}

// A program that has not done what the trace does next (or ended where it
// ends) this long after the trace's time for it has taken another way.
constexpr pc::Time kEndSlack = pc::Seconds(60);

std::string Com(int line) { return "COM" + std::to_string(line); }

std::string ModemText(bool dtr, bool rts) {
  return std::string("DTR ") + (dtr ? "high" : "low") + ", RTS " + (rts ? "high" : "low");
}

// Printable ASCII is shown as the character, anything else by number: 65 gives key 'A', 256 gives
// key 256.
std::string KeyText(int key) {
  if (key == 27) return "key ESC";
  if (key >= 0x20 && key < 0x7F) return std::string("key '") + static_cast<char>(key) + "'";
  return "key " + std::to_string(key);
}

// A field that is absent or not a string reads as empty, so callers need one test for both.
std::string Text(const Record& r, const char* field) {
  const auto it = r.fields.find(field);
  return it != r.fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---- The lines ------------------------------------------------------------------

void ReplayLine::transmit(uint8_t byte, const pc::LineFormat& format) {
  (void)format;
  // Only the byte's value is compared here; a change of format is checked on its own in
  // formatSet().
  replay_.sent(com_, byte);
}

void ReplayLine::formatChanged(const pc::LineFormat& format) { replay_.formatSet(com_, format); }

bool ReplayLine::setModemLines(bool dtr, bool rts) {
  replay_.modemSet(com_, dtr, rts);
  return true;
}

void ReplayLine::deliver(uint8_t byte, const pc::LineFormat& format) {
  // Without a UART attached the byte is dropped.
  if (uart_) uart_->receive(byte, format);
}

// ---- Loading --------------------------------------------------------------------

bool TraceLines::get(const RecordPlace& p, std::string_view& text) {
  // The buffer holds the file from start_ to start_ + buf_.size(). With start_ 0 and 65536 bytes
  // held, a record at 65500 of length 100 ends at 65600, so the buffer is read anew from 65500.
  if (p.offset < start_ || p.offset + p.length > start_ + buf_.size()) {
    // Read on from here: the next records of the same kind follow close by.
    buf_.resize(std::max<size_t>(65536, p.length));
    size_t got = 0;
    while (got < buf_.size()) {
      // pread() leaves the descriptor's own position alone, so the several TraceLines over one
      // descriptor do not disturb each other.
      const ssize_t n = pread(fd_, buf_.data() + got, buf_.size() - got, static_cast<off_t>(p.offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // Near the end of the file fewer bytes than asked for are normal; it is a failure only when
    // the record itself is not whole.
    buf_.resize(got);
    start_ = p.offset;
    if (got < p.length) return false;
  }
  // The view points into buf_ and holds only until a later get() has to read again.
  text = std::string_view(buf_).substr(p.offset - start_, p.length);
  return true;
}

// One pass over the file that keeps where records are, not the records, except the end record. The
// descriptor is closed here on an error and otherwise passes to the Replay. Lines that cannot be
// used are noted in `skipped` and do not stop the load.
std::unique_ptr<Replay> Replay::Load(const std::string& path, std::vector<std::string>& skipped, std::string& error) {
  constexpr size_t kNotesKept = 1000;
  const int fd = OpenTraceInput(path, false, error);
  if (fd < 0) {
    // Puts "the trace" after the first two words of the text from OpenTraceInput(), whose start is
    // taken to be "cannot open".
    error = "cannot open the trace" + error.substr(std::string("cannot open").size());
    return nullptr;
  }
  Index index;
  bool session = false, ended = false;
  size_t notes = 0;
  std::string program;
  auto skip = [&](std::string note) {
    // Each note is counted but only the first 1000 are kept: 1003 bad lines give 1000 notes and
    // then "and 3 lines more".
    if (++notes <= kNotesKept) skipped.push_back(std::move(note));
  };
  LineReader reader(fd);
  std::string line, why;
  size_t number = 0;
  Record r;
  // `complete` is false for a last line without its newline. Such a line is noted and not used
  // even if it would parse, since its writer may have been cut off.
  auto take = [&](bool complete) {
    if (reader.tooLong()) return skip(TooLongNote(number));
    if (line.empty() && complete) return;
    if (!complete) return skip(IncompleteNote(number));
    // The session's start and end are kept whole: their texts go into messages.
    const bool scanned = ScanRecord(line, number, r) && r.kind != RecordKind::Session && r.kind != RecordKind::End;
    // ScanRecord() is tried first and ParseRecord() takes what it declines, as well as the session
    // and end records, which need their fields.
    if (!scanned && !ParseRecord(line, number, r, why)) return skip(SkipNote(number, why));
    if (r.kind == RecordKind::Session && !session) {
      session = true;
      const auto it = r.fields.find("program");
      program = it != r.fields.end() && it->is_string() ? it->get<std::string>() : std::string();
    }
    if (ended) return;  // whatever follows belongs to no session
    // The casts lose nothing of the number, because the reading loop below stops before
    // UINT32_MAX.
    const RecordPlace place{reader.lineOffset(), static_cast<uint32_t>(line.size()), static_cast<uint32_t>(number)};
    if (r.kind != RecordKind::Other) ++index.records;
    // The largest time is kept, not the latest read, so a record with an earlier time than the one
    // before it does not shorten the trace.
    index.last = std::max(index.last, r.t);
    if (r.kind == RecordKind::End) {
      ended = true;
      index.end = std::move(r);
      index.endPlace = place;
      return;
    }
    // r.line is 1 or 2 for a record of a line and 0 for others, which go into no line's list. Each
    // list stays in file order, which firstOpen() and the input checks rely on.
    if (r.line) index.line[r.line - 1].push_back(place);
    if (r.kind == RecordKind::Key || r.kind == RecordKind::Typed) index.inputs.push_back(place);
    // A screen record without text has nothing to match and is left out.
    if (r.kind == RecordKind::Screen && !r.shown.empty()) index.screens.push_back(place);
  };
  while (reader.next(line, number) && number < UINT32_MAX) take(true);
  if (number >= UINT32_MAX) {
    error = path + " has more lines than a replay takes";
  } else if (reader.readError()) {
    error = "cannot read the trace " + path + ": " + std::strerror(reader.readError());
  } else {
    if (reader.rest(line, number)) take(false);
    if (notes > kNotesKept) skipped.push_back("and " + std::to_string(notes - kNotesKept) + " lines more");
    if (!session)
      error = path + " holds no session of sonaria (no session record)";
    else if (program != "sonaria")
      error = path + " is a trace of " + Visible(program) +
              ", not of sonaria; only the program's own trace can be replayed";
  }
  // The text itself is the sign of failure, so `error` must be empty up to here for a good trace
  // to load.
  if (!error.empty()) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<Replay>(fd, std::move(index));
}

// Each kind of access gets its own TraceLines over the shared descriptor, so reading an input or a
// record for a message does not push out the buffer a line is working through.
Replay::Replay(int fd, Index index)
    : fd_(fd),
      inputFile_(fd),
      otherFile_(fd),
      end_(std::move(index.end)),
      endPlace_(index.endPlace),
      inputs_(std::move(index.inputs)),
      screens_(std::move(index.screens)),
      screenFile_(fd),
      records_(index.records),
      traceTime_(index.last) {
  reportsNextEventMoves();
  for (int i = 0; i < 2; ++i) {
    lines_[i].backend = std::make_unique<ReplayLine>(*this, i + 1);
    lines_[i].places = std::move(index.line[i]);
    lines_[i].file = std::make_unique<TraceLines>(fd);
  }
}

Replay::~Replay() { ::close(fd_); }

// Until this has run clock_ is null and the handlers of the program's actions compare nothing.
// stop_ is set before settle(), which reads records and may already have to finish(). settle()
// then schedules what the machine sent before the program's first action.
void Replay::start(pc::Clock& clock, Stop stop) {
  clock_ = &clock;
  stop_ = std::move(stop);
  startedNs_ = SteadyNs();
  anchorReplay_ = clock.now();
  for (Line& l : lines_) {
    l.anchorReplay = clock.now();
    settle(l);
  }
  checkEnd();
}

// Passed records kept for their room, a line: as many as a window holds at a time, about.
constexpr size_t kSparesKept = 16;

// With `whole` the record goes through ParseRecord() even if ScanRecord() would take it;
// describe() needs the texts in its fields. finish() does not return, so a record that is returned
// was read.
Record Replay::load(TraceLines& file, const RecordPlace& p, bool whole) {
  std::string_view text;
  Record r;
  std::string why;
  const bool read =
      file.get(p, text) && ((!whole && ScanRecord(text, p.number, r)) || ParseRecord(text, p.number, r, why));
  if (!read) finish(2, "replay: line " + std::to_string(p.number) + " of the trace is no longer what it was");
  return r;
}

void Replay::loadInto(TraceLines& file, const RecordPlace& p, Record& r) {
  std::string_view text;
  std::string why;
  if (!file.get(p, text) || (!ScanRecord(text, p.number, r) && !ParseRecord(text, p.number, r, why)))
    finish(2, "replay: line " + std::to_string(p.number) + " of the trace is no longer what it was");
}

// The window holds the records from windowBase on, loaded in order up to i. With windowBase 10 and
// three records held, i = 14 loads 13 and 14 and returns window[4]. i must not be below
// windowBase, as settle() has let those go.
const Record& Replay::at(Line& l, size_t i) {
  while (l.windowBase + l.window.size() <= i) {
    Record r;
    if (!l.spare.empty()) {
      r = std::move(l.spare.back());
      l.spare.pop_back();
    }
    loadInto(*l.file, l.places[l.windowBase + l.window.size()], r);
    l.window.push_back(std::move(r));
  }
  return l.window[i - l.windowBase];
}

// Loads the next input once and keeps it until takeInput() moves on. There must be one left:
// input_ below inputs_.size().
const Record& Replay::input() {
  if (!inputRecord_) inputRecord_ = load(inputFile_, inputs_[input_]);
  return *inputRecord_;
}

// Empty for a trace without an end record; difference() then says that the trace has ended.
std::optional<RecordPlace> Replay::endPlace() const {
  if (!end_) return std::nullopt;
  return endPlace_;
}

// The record to name when the program did something its line has no more records for: the earliest
// still open, or else the end.
std::optional<RecordPlace> Replay::openOrEnd(bool scheduledCounts) {
  if (const auto open = firstOpen(scheduledCounts)) return open->place;
  return endPlace();
}

// ---- Keeping step ---------------------------------------------------------------

bool Replay::MadeByProgram(const Record& r) {
  // What makes a replay wait: bytes from the PC, modem lines and formats. Other records of a line
  // are the machine's and are scheduled or passed over.
  return r.sent || r.kind == RecordKind::Modem || r.kind == RecordKind::Format;
}

bool Replay::noChange(const Line& l, const Record& r) const {
  if (r.kind == RecordKind::Modem) return r.dtr == l.dtr && r.rts == l.rts;
  if (r.kind == RecordKind::Format) return r.format == l.traceFormat;
  return false;
}

// Moves the line to the next record the program has to make and schedules the bytes before it. On
// return `scheduled` equals `next`, and that record is still in the window. It loops because
// passing a record that changes nothing can bring more of the machine's bytes within reach.
void Replay::settle(Line& l) {
  const size_t n = l.places.size();
  for (;;) {
    while (l.next < n && !MadeByProgram(at(l, l.next))) ++l.next;
    // What the machine sent before the program's next action is due now,
    // each byte as long after the program's last action as in the trace.
    for (; l.scheduled < l.next; ++l.scheduled) {
      const Record& r = at(l, l.scheduled);
      // The program's own records were matched already, and records without bytes, such as gone or
      // back, have nothing to deliver.
      if (MadeByProgram(r) || r.bytes.empty()) continue;
      for (size_t i = 0; i < r.bytes.size(); ++i) {
        // If the program last acted at 100 ms in the trace and at 40 ms here, a byte of 103 ms is
        // due at 43 ms.
        pc::Time when = l.anchorReplay + (r.times[i] - l.anchorTrace);
        // A byte is due neither in the past nor less than one character time after the one before
        // it on this line. This also keeps `due` in order of time, so its front is the earliest.
        when = std::max({when, clock_->now(), l.lastDue + l.uartFormat.charTime()});
        l.due.push_back({r.bytes[i], when, r.times[i], r.t, l.places[l.scheduled]});
        l.lastDue = when;
      }
    }
    // What is scheduled or passed is not needed again.
    while (l.windowBase < l.scheduled && !l.window.empty()) {
      if (l.spare.size() < kSparesKept) l.spare.push_back(std::move(l.window.front()));
      l.window.pop_front();
      ++l.windowBase;
    }
    // A modem or format record that changes nothing (the state at the start) is passed.
    if (l.next < n && l.offset == 0 && noChange(l, at(l, l.next))) {
      matched(l, at(l, l.next).t);
      continue;
    }
    return;
  }
}

// Moves the line's own anchor, from which the replies are timed, and the shared one, from which
// checkEnd() counts. It must come before settle(), which schedules from the new anchor and the new
// `next`.
void Replay::matched(Line& l, pc::Time traceTime) {
  l.anchorTrace = anchorTrace_ = traceTime;
  l.anchorReplay = anchorReplay_ = clock_->now();
  l.offset = 0;
  ++l.next;
}

// With `scheduledCounts`, bytes scheduled but not yet delivered count as done; without it they
// hold the end back.
bool Replay::allDone(bool scheduledCounts) const {
  if (input_ < inputs_.size()) return false;
  for (const Line& l : lines_)
    if (l.next < l.places.size() || l.scheduled < l.places.size() || (!scheduledCounts && !l.due.empty())) return false;
  return true;
}

// The open record with the lowest line number in the file, over both lines, the bytes still due
// and the inputs. The number decides, not the time.
std::optional<Replay::Open> Replay::firstOpen(bool scheduledCounts) {
  std::optional<Open> first;
  auto consider = [&](const RecordPlace& p, pc::Time t) {
    if (!first || p.number < first->place.number) first = Open{p, t};
  };
  for (Line& l : lines_) {
    if (l.next < l.places.size()) consider(l.places[l.next], at(l, l.next).t);
    if (!scheduledCounts && !l.due.empty()) consider(l.due.front().record, l.due.front().recordT);
  }
  if (input_ < inputs_.size()) consider(inputs_[input_], input().t);
  return first;
}

// Ends the program cannot bring about itself, so the replay has to make them. An end by the input
// is not among them: beforeInput() meets it when the program asks for more.
bool Replay::endsFromOutside() const {
  if (!end_) return true;  // a trace cut short
  const std::string cause = Text(*end_, "cause");
  return cause == "signal" || cause == "line";
}

// Sets the single deadline anew after each step: for the next open record, or once all is done,
// for the end. runEvent() acts on it when it passes.
void Replay::checkEnd() {
  // Every change to what is due (bytes scheduled, the end moved) ends here.
  nextEventMoved();
  if (stopped_) return;
  if (!allDone(false)) {
    // A program that waits for what the trace no longer brings (a reply
    // without limit, say) would wait for ever: it has until the next
    // record's time, and some, to get there.
    const Open open = *firstOpen(false);
    deadlineRecord_ = open.place;
    deadlineIsEnd_ = false;
    endIsDifference_ = true;
    // If the last step was at 30 s in the trace and 5 s here, and the open record is at 32 s, the
    // program has until 5 + 2 + 60 = 67 s.
    endAt_ = std::max(clock_->now(), anchorReplay_ + std::max<pc::Time>(0, open.t - anchorTrace_) + kEndSlack);
    return;
  }
  const pc::Time gap = std::max<pc::Time>(0, (end_ ? end_->t : anchorTrace_) - anchorTrace_);
  deadlineRecord_ = endPlace();
  deadlineIsEnd_ = true;
  endIsDifference_ = !endsFromOutside();
  // An end from outside comes after just the trace's own gap; an end that the program must make
  // itself gets the slack on top.
  endAt_ = std::max(clock_->now(), anchorReplay_ + gap + (endIsDifference_ ? kEndSlack : 0));
}

void Replay::traceEnds() {
  // finish() does not return, so end_ is set from here on.
  if (!end_) finish(255, "replay: the trace ends here without the program's end (exit code 255)");
  const std::string message = Visible(Text(*end_, "message"));
  finish(end_->code, "replay: the trace ends here" + (message.empty() ? std::string() : ": " + message) +
                         " (exit code " + std::to_string(end_->code) + ")");
}

// ---- What the program does ----------------------------------------------------------

const std::string& Replay::shown() {
  // Read into the same record each time: its text's room is kept.
  if (!screenLoaded_) loadInto(screenFile_, screens_[screen_], screenRecord_);
  screenLoaded_ = true;
  return screenRecord_.shown;
}

// Compares the text as one stream, however the program splits its writes. After the first
// difference it only gathers, up to a line end or kScreenDiffMax characters, so that the message
// shows the line and not a single character.
void Replay::wrote(std::string_view cp437) {
  if (stopped_ || !clock_ || !checkScreen_ || screens_.empty()) return;
  for (size_t i = 0; i < cp437.size(); ++i) {
    const char ch = cp437[i];
    if (screenDiff_) {
      screenGot_.push_back(ch);
      if (EndsLine(screenGot_) || screenGot_.size() >= kScreenDiffMax) screenDiffers();
      continue;
    }
    if (screen_ >= screens_.size()) {
      // A trace cut short (a kill) may lack the last of what was shown.
      if (!end_) return;
      // The program wrote more than a trace with an end record has, so the end is named as the
      // record that differs.
      screenDiff_ = endPlace_;
      screenGot_.assign(1, ch);
      continue;
    }
    const std::string& want = shown();
    // As much of this record as was written at once, while it matches.
    const size_t run = std::min(want.size() - screenOffset_, cp437.size() - i);
    if (std::memcmp(want.data() + screenOffset_, cp437.data() + i, run) == 0) {
      screenOffset_ += run;
      // The loop adds the last one. With "Ready" wanted and "Ready" written at once, run is 5, i
      // moves by 4 and then by 1. run is at least 1, since a finished record is left at once
      // below.
      i += run - 1;
    } else if (want[screenOffset_] == ch) {
      // The run differs somewhere, but not here: going on by one character finds the exact place,
      // so screenGot_ starts with just what matched.
      ++screenOffset_;
    } else {
      screenDiff_ = screens_[screen_];
      screenGot_ = want.substr(0, screenOffset_);
      screenGot_.push_back(ch);
      continue;
    }
    if (screenOffset_ == want.size()) {
      ++screen_;
      screenOffset_ = 0;
      screenLoaded_ = false;
    }
  }
}

std::string Replay::screenText(std::string_view cp437) const {
  std::string quoted;
  // Quoted as a JSON string, so that control characters show as escapes in a message of one line.
  AppendJsonString(quoted, pc::Cp437ToUtf8(std::string(cp437)));
  return quoted;
}

// Reports a difference in the text that is still being gathered. The handlers call it before their
// own check, so that it is named ahead of whatever the program did afterwards.
void Replay::screenDiffers() {
  if (screenDiff_) differ(screenDiff_, "the program wrote " + screenText(screenGot_));
}

// Reports text that the trace shows before record number `before` and the program has not written
// in full. The message quotes the part of that record it did write.
void Replay::screenMissing(size_t before, const std::string& what) {
  if (!checkScreen_ || screen_ >= screens_.size() || screens_[screen_].number >= before) return;
  differ(screens_[screen_],
         "the program wrote " + screenText(std::string_view(shown()).substr(0, screenOffset_)) + " and " + what);
}

void Replay::sent(int com, uint8_t byte) {
  if (stopped_ || !clock_) return;
  // Comes before screenDiffers(), so that a screen difference found during this call is reported
  // ahead of the byte.
  if (beforeAction_) beforeAction_();
  screenDiffers();
  Line& l = lines_[com - 1];
  // Said only at a difference: a byte that matches costs no text.
  auto what = [&] { return "the program sent " + Hex2(byte) + " on " + Com(com); };
  if (l.next >= l.places.size()) {
    // Where the trace ends from outside, a program that goes on a little further is not a
    // difference: the replay ends as the trace does.
    if (allDone(false) && endsFromOutside()) traceEnds();
    differ(openOrEnd(false), what());
  }
  const Record& r = at(l, l.next);
  const RecordPlace place = l.places[l.next];
  if (!r.sent) differ(place, what());
  if (r.bytes[l.offset] != byte) {
    // The bytes of this record that matched and then the wrong one, so the message shows how the
    // program's record began.
    std::vector<uint8_t> got(r.bytes.begin(), r.bytes.begin() + static_cast<std::ptrdiff_t>(l.offset));
    got.push_back(byte);
    differ(place, "the program sent " + Hex(got, true));
  }
  // For a record of three bytes the first two return here; the third completes it.
  if (++l.offset < r.bytes.size()) return;
  // The replies are timed from the last byte sent, not from the record's start. r lies in the
  // window that settle() trims, so it is not used after that.
  matched(l, r.times.back());
  settle(l);
  checkEnd();
}

void Replay::formatSet(int com, const pc::LineFormat& format) {
  Line& l = lines_[com - 1];
  // Noted even before the start or after the stop, since the due times and deliver() go by it.
  // traceFormat changes only on a match, and a format equal to it has no record to wait for.
  l.uartFormat = format;
  if (stopped_ || !clock_ || format == l.traceFormat) return;
  if (beforeAction_) beforeAction_();
  screenDiffers();
  const std::string what = "the program set " + Com(com) + " to " + FormatText(format);
  if (l.next >= l.places.size()) differ(openOrEnd(false), what);
  const Record& r = at(l, l.next);
  if (r.kind != RecordKind::Format || l.offset != 0 || r.format != format) differ(l.places[l.next], what);
  l.traceFormat = format;
  matched(l, r.t);
  settle(l);
  checkEnd();
}

void Replay::modemSet(int com, bool dtr, bool rts) {
  Line& l = lines_[com - 1];
  // Setting the lines to the state already matched is no action and has no record. l.dtr and l.rts
  // change only after a match.
  if (stopped_ || !clock_ || (dtr == l.dtr && rts == l.rts)) return;
  if (beforeAction_) beforeAction_();
  screenDiffers();
  auto what = [&] { return "the program set " + Com(com) + " " + ModemText(dtr, rts); };
  if (l.next >= l.places.size()) differ(openOrEnd(false), what());
  const Record& r = at(l, l.next);
  if (r.kind != RecordKind::Modem || l.offset != 0 || r.dtr != dtr || r.rts != rts) differ(l.places[l.next], what());
  l.dtr = dtr;
  l.rts = rts;
  matched(l, r.t);
  settle(l);
  checkEnd();
}

// Checks that the trace too has the program waiting for this kind of input now. On a fast clock
// the bytes due are delivered first. If the trace ends from outside, that run has no limit and may
// reach traceEnds() in runEvent(). Otherwise it stops just short of the deadline, so that the wait
// is judged by the checks below.
void Replay::beforeInput(bool key) {
  // The operator is slower than the machine: what is due comes first.
  // (Not into the wait for the program's own end: asking for input is its answer.)
  if (clock_->mode() == pc::Clock::Mode::Fast) clock_->runUntilIdle(endIsDifference_ ? endAt_ - 1 : pc::kNever);
  screenDiffers();
  const std::string what = key ? "the program waits for a key" : "the program waits for a typed line";
  // Without an input left, each record still open counts as coming before it.
  const size_t next = input_ < inputs_.size() ? inputs_[input_].number : SIZE_MAX;
  // What was shown before a key was asked for is all written by now. (A
  // typed line's echo comes before its record, so that check waits for a key.)
  if (key) screenMissing(next, "waits for a key");
  // With the next input at record 40, a line still waiting for the program's record 38 is a
  // difference; one waiting for 41 is not.
  for (const Line& l : lines_)
    if (l.next < l.places.size() && l.places[l.next].number < next) differ(l.places[l.next], what);
  if (input_ == inputs_.size()) {
    // Bytes still due do not hold this end back. Only a trace whose program ended by itself makes
    // asking for more input a difference.
    if (allDone(true) && (!end_ || Text(*end_, "cause") != "program")) traceEnds();
    differ(openOrEnd(true), what);
  }
  if ((input().kind == RecordKind::Key) != key) differ(inputs_[input_], what);
}

// The shared anchor moves to the input, so the next deadline counts from it. The lines' own
// anchors stay, as their bytes are timed from the last action on the line.
Record Replay::takeInput(bool key) {
  beforeInput(key);
  Record r = input();
  inputRecord_.reset();
  ++input_;
  anchorTrace_ = r.t;
  anchorReplay_ = clock_->now();
  checkEnd();
  return r;
}

int Replay::readKey() { return takeInput(true).key; }

std::vector<int> Replay::readLineKeys() { return takeInput(false).keys; }

// Gives its verdict as a return value, since the program is ending already and needs no stop.
// Empty means that it ended as in the trace or that the replay had stopped before. Text that
// differs or is missing is reported first, then a record still open, then the exit code.
std::optional<std::pair<int, std::string>> Replay::programEnded(int code) {
  if (stopped_) return std::nullopt;
  if (screenDiff_) {
    stopped_ = differed_ = true;
    return std::make_pair(kDifferenceCode, difference(screenDiff_, "the program wrote " + screenText(screenGot_)));
  }
  const std::string what = "the program ended with exit code " + std::to_string(code);
  const auto open = firstOpen(true);
  // Only text shown before the first open record, or else before the end, can be missed at this
  // point.
  const size_t before = open ? open->place.number : end_ ? endPlace_.number : SIZE_MAX;
  if (checkScreen_ && screen_ < screens_.size() && screens_[screen_].number < before) {
    const RecordPlace missing = screens_[screen_];
    const std::string message =
        difference(missing, "the program wrote " + screenText(std::string_view(shown()).substr(0, screenOffset_)) +
                                " and ended with exit code " + std::to_string(code));
    stopped_ = differed_ = true;
    return std::make_pair(kDifferenceCode, message);
  }
  stopped_ = true;
  if (open && (!end_ || open->place.number < endPlace_.number)) {
    differed_ = true;
    return std::make_pair(kDifferenceCode, difference(open->place, what));
  }
  if (end_ && end_->code != code) {
    differed_ = true;
    return std::make_pair(kDifferenceCode, difference(endPlace_, what));
  }
  return std::nullopt;
}

// ---- The machine's side ------------------------------------------------------------

pc::Time Replay::nextEventTime() const {
  // The deadline or the earliest byte due, whichever comes first; kNever once the replay has
  // stopped.
  pc::Time t = endAt_;
  for (const Line& l : lines_)
    if (!l.due.empty()) t = std::min(t, l.due.front().at);
  return t;
}

void Replay::runEvent(pc::Time now) {
  if (stopped_) return;
  // One byte at a time, the earliest first, so each is taken in before the next.
  Line* first = nullptr;
  for (Line& l : lines_)
    if (!l.due.empty() && l.due.front().at <= now && (!first || l.due.front().at < first->due.front().at)) first = &l;
  if (first) {
    // A copy, as its entry is removed before the byte is delivered.
    const Due d = first->due.front();
    first->due.pop_front();
    // A delivered byte is progress too, so checkEnd() counts the deadline from it.
    anchorTrace_ = d.trace;
    anchorReplay_ = now;
    // Set before deliver(), so that a difference met while the byte is taken in names this record.
    lastDelivered_ = d.record;
    first->backend->deliver(d.byte, first->uartFormat);
    checkEnd();
    return;
  }
  if (endAt_ <= now) {
    // Three outcomes: the program should have ended, it should have reached the open record, or
    // the trace ends from outside, which is no difference.
    if (endIsDifference_ && deadlineIsEnd_) differ(deadlineRecord_, "the program has not ended");
    if (endIsDifference_) differ(deadlineRecord_, "the program has not got there a minute after its time");
    traceEnds();
  }
}

// ---- Ending -------------------------------------------------------------------------

std::string Replay::describe(const Record& r) const {
  // Names and texts come from the record's fields, so it has to be one loaded whole. A record of
  // no line gets no COM prefix.
  const std::string com = r.line ? Com(r.line) + " " : std::string();
  switch (r.kind) {
    case RecordKind::Frame: {
      std::string s = com + "frame " + Hex(r.bytes, true);
      const std::string name = Visible(Text(r, "name")), module = Visible(Text(r, "module"));
      if (!name.empty()) s += " (" + name + (module.empty() ? "" : " to " + module) + ")";
      return s;
    }
    case RecordKind::Letter: {
      const std::string name = Visible(Text(r, "name"));
      return com + "letter " + Visible(Text(r, "letter")) + (name.empty() ? "" : " (" + name + ")");
    }
    case RecordKind::Reply: return com + "reply " + Hex(r.bytes, true);
    case RecordKind::Answer: return com + "answer \"" + Visible(Text(r, "text")) + "\"";
    case RecordKind::Raw: return com + (r.sent ? "bytes sent " : "bytes received ") + Hex(r.bytes, true);
    case RecordKind::Modem: return com + ModemText(r.dtr, r.rts);
    case RecordKind::Format: return com + "at " + FormatText(r.format);
    case RecordKind::Gone: return com + "gone";
    case RecordKind::Back: return com + "back";
    case RecordKind::Key: return KeyText(r.key);
    case RecordKind::Typed: return "the typed line \"" + Visible(Text(r, "text")) + "\"";
    case RecordKind::End: return "the end with exit code " + std::to_string(r.code);
    case RecordKind::Screen: return "screen " + screenText(r.shown);
    default: return "a record";
  }
}

// Only builds the text, so programEnded() can use it without stopping anything. It reads through
// otherFile_, which leaves the buffers of the lines, the inputs and the screen alone.
std::string Replay::difference(const std::optional<RecordPlace>& record, const std::string& program) {
  // What the program last got from the machine is often why it went another way.
  std::string before;
  if (lastDelivered_) {
    const Record last = load(otherFile_, *lastDelivered_, true);
    before = "; the last the machine sent was record " + std::to_string(last.number) + ", " + describe(last);
  }
  if (!record) return "replay: the trace has ended, " + program + before;
  return "replay: record " + std::to_string(record->number) + " differs: the trace has " +
         describe(load(otherFile_, *record, true)) + ", " + program + before;
}

// Does not come back. sent(), formatSet() and modemSet() rely on that when they take the line's
// next record right after checking that there is one.
void Replay::differ(const std::optional<RecordPlace>& record, const std::string& program) {
  differed_ = true;
  finish(kDifferenceCode, difference(record, program));
}

std::string Replay::summary() const {
  // Screen records count as matched only if the screen was compared.
  const size_t records = records_ - (checkScreen_ ? 0 : screens_.size());
  // The trace's own time: a replay skips the operator's pauses, so its clock
  // has run less.
  const double machine = static_cast<double>(traceTime_) * 1e-9;
  // Under 10 ms one decimal is shown, as in 3.4 ms; from there on whole milliseconds, as in 12 ms.
  const double ms = static_cast<double>(SteadyNs() - startedNs_) * 1e-6;
  char buf[128];
  std::snprintf(buf, sizeof buf, "replay: %zu records matched, the trace's %.1f s of machine time in %.*f ms", records,
                machine, ms < 10 ? 1 : 0, ms);
  return buf;
}

void Replay::finish(int code, const std::string& message) {
  // Set before the stop is called, so that whatever the program still does on its way out is no
  // longer compared and no event is due any more.
  stopped_ = true;
  endAt_ = pc::kNever;
  if (stop_) stop_(code, message);
  std::abort();  // the stop does not come back
}

}  // namespace trace
