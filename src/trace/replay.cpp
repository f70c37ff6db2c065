#include "trace/replay.h"

#include <algorithm>
#include <cstdlib>

#include "trace/protocol.h"

namespace trace {

namespace {

// A program that has not done what the trace does next (or ended where it
// ends) this long after the trace's time for it has taken another way.
constexpr pc::Time kEndSlack = pc::Seconds(60);

std::string Com(int line) { return "COM" + std::to_string(line); }

std::string ModemText(bool dtr, bool rts) {
  return std::string("DTR ") + (dtr ? "high" : "low") + ", RTS " + (rts ? "high" : "low");
}

std::string KeyText(int key) {
  if (key == 27) return "key ESC";
  if (key >= 0x20 && key < 0x7F) return std::string("key '") + static_cast<char>(key) + "'";
  return "key " + std::to_string(key);
}

std::string Text(const Record& r, const char* field) {
  const auto it = r.fields.find(field);
  return it != r.fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---- The lines ------------------------------------------------------------------

void ReplayLine::transmit(uint8_t byte, const pc::LineFormat& format) {
  (void)format;
  replay_.sent(com_, byte);
}

void ReplayLine::formatChanged(const pc::LineFormat& format) { replay_.formatSet(com_, format); }

bool ReplayLine::setModemLines(bool dtr, bool rts) {
  replay_.modemSet(com_, dtr, rts);
  return true;
}

void ReplayLine::deliver(uint8_t byte, const pc::LineFormat& format) {
  if (uart_) uart_->receive(byte, format);
}

// ---- Loading --------------------------------------------------------------------

std::unique_ptr<Replay> Replay::Load(const std::string& path, std::vector<std::string>& skipped,
                                     std::string& error) {
  TraceContents contents;
  if (!ReadTraceFile(path, contents, error)) return nullptr;
  skipped = contents.skipped;
  const auto session = std::find_if(contents.records.begin(), contents.records.end(),
                                    [](const Record& r) { return r.kind == RecordKind::Session; });
  if (session == contents.records.end()) {
    error = path + " holds no session of sonaria (no session record)";
    return nullptr;
  }
  const std::string program = Text(*session, "program");
  if (program != "sonaria") {
    error = path + " is a trace of " + program + ", not of sonaria; only the program's own trace can be replayed";
    return nullptr;
  }
  return std::make_unique<Replay>(std::move(contents.records));
}

Replay::Replay(std::vector<Record> records) : records_(std::move(records)) {
  reportsNextEventMoves();
  for (int i = 0; i < 2; ++i) lines_[i].backend = std::make_unique<ReplayLine>(*this, i + 1);
  for (size_t i = 0; i < records_.size(); ++i) {
    const Record& r = records_[i];
    if (r.kind == RecordKind::End) {
      end_ = &records_[i];
      break;  // whatever follows belongs to no session
    }
    if (r.line) lines_[r.line - 1].records.push_back(i);
    if (r.kind == RecordKind::Key || r.kind == RecordKind::Typed) inputs_.push_back(i);
  }
}

Replay::~Replay() = default;

void Replay::start(pc::Clock& clock, Stop stop) {
  clock_ = &clock;
  stop_ = std::move(stop);
  anchorReplay_ = clock.now();
  for (Line& l : lines_) {
    l.anchorReplay = clock.now();
    settle(l);
  }
  checkEnd();
}

// ---- Keeping step ---------------------------------------------------------------

bool Replay::MadeByProgram(const Record& r) {
  return r.sent || r.kind == RecordKind::Modem || r.kind == RecordKind::Format;
}

bool Replay::noChange(const Line& l, const Record& r) const {
  if (r.kind == RecordKind::Modem) return r.dtr == l.dtr && r.rts == l.rts;
  if (r.kind == RecordKind::Format) return r.format == l.traceFormat;
  return false;
}

void Replay::settle(Line& l) {
  const size_t n = l.records.size();
  for (;;) {
    while (l.next < n && !MadeByProgram(at(l, l.next))) ++l.next;
    // What the machine sent before the program's next action is due now,
    // each byte as long after the program's last action as in the trace.
    for (; l.scheduled < l.next; ++l.scheduled) {
      const Record& r = at(l, l.scheduled);
      if (MadeByProgram(r) || r.bytes.empty()) continue;
      for (size_t i = 0; i < r.bytes.size(); ++i) {
        pc::Time when = l.anchorReplay + (r.times[i] - l.anchorTrace);
        when = std::max({when, clock_->now(), l.lastDue + l.uartFormat.charTime()});
        l.due.push_back({r.bytes[i], when, r.times[i], l.records[l.scheduled]});
        l.lastDue = when;
      }
    }
    // A modem or format record that changes nothing (the state at the start) is passed.
    if (l.next < n && l.offset == 0 && noChange(l, at(l, l.next))) {
      matched(l, at(l, l.next).t);
      continue;
    }
    return;
  }
}

void Replay::matched(Line& l, pc::Time traceTime) {
  l.anchorTrace = anchorTrace_ = traceTime;
  l.anchorReplay = anchorReplay_ = clock_->now();
  l.offset = 0;
  ++l.next;
}

bool Replay::allDone(bool scheduledCounts) const {
  if (input_ < inputs_.size()) return false;
  for (const Line& l : lines_)
    if (l.next < l.records.size() || l.scheduled < l.records.size() || (!scheduledCounts && !l.due.empty()))
      return false;
  return true;
}

const Record* Replay::firstOpen(bool scheduledCounts) const {
  const Record* first = nullptr;
  auto consider = [&](const Record& r) {
    if (!first || r.number < first->number) first = &r;
  };
  for (const Line& l : lines_) {
    if (l.next < l.records.size()) consider(at(l, l.next));
    if (!scheduledCounts && !l.due.empty()) consider(records_[l.due.front().record]);
  }
  if (input_ < inputs_.size()) consider(records_[inputs_[input_]]);
  return first;
}

bool Replay::endsFromOutside() const {
  if (!end_) return true;  // a trace cut short
  const std::string cause = Text(*end_, "cause");
  return cause == "signal" || cause == "line";
}

void Replay::checkEnd() {
  // Every change to what is due (bytes scheduled, the end moved) ends here.
  nextEventMoved();
  if (stopped_) return;
  if (!allDone(false)) {
    // A program that waits for what the trace no longer brings (a reply
    // without limit, say) would wait for ever: it has until the next
    // record's time, and some, to get there.
    deadlineRecord_ = firstOpen(false);
    endIsDifference_ = true;
    endAt_ = std::max(clock_->now(),
                      anchorReplay_ + std::max<pc::Time>(0, deadlineRecord_->t - anchorTrace_) + kEndSlack);
    return;
  }
  const pc::Time gap = std::max<pc::Time>(0, (end_ ? end_->t : anchorTrace_) - anchorTrace_);
  deadlineRecord_ = end_;
  endIsDifference_ = !endsFromOutside();
  endAt_ = std::max(clock_->now(), anchorReplay_ + gap + (endIsDifference_ ? kEndSlack : 0));
}

void Replay::traceEnds() {
  if (!end_) finish(255, "replay: the trace ends here without the program's end (exit code 255)");
  const std::string message = Text(*end_, "message");
  finish(end_->code, "replay: the trace ends here" + (message.empty() ? std::string() : ": " + message) +
                         " (exit code " + std::to_string(end_->code) + ")");
}

// ---- What the program does ----------------------------------------------------------

void Replay::sent(int com, uint8_t byte) {
  if (stopped_ || !clock_) return;
  Line& l = lines_[com - 1];
  const std::string what = "the program sent " + Hex2(byte) + " on " + Com(com);
  if (l.next >= l.records.size()) {
    if (allDone(false) && endsFromOutside()) traceEnds();
    differ(firstOpen(false) ? firstOpen(false) : end_, what);
  }
  const Record& r = at(l, l.next);
  if (!r.sent) differ(&r, what);
  if (r.bytes[l.offset] != byte) {
    std::vector<uint8_t> got(r.bytes.begin(), r.bytes.begin() + static_cast<std::ptrdiff_t>(l.offset));
    got.push_back(byte);
    differ(&r, "the program sent " + Hex(got, true));
  }
  if (++l.offset < r.bytes.size()) return;
  matched(l, r.times.back());
  settle(l);
  checkEnd();
}

void Replay::formatSet(int com, const pc::LineFormat& format) {
  Line& l = lines_[com - 1];
  l.uartFormat = format;
  if (stopped_ || !clock_ || format == l.traceFormat) return;
  const std::string what = "the program set " + Com(com) + " to " + FormatText(format);
  if (l.next >= l.records.size()) differ(firstOpen(false) ? firstOpen(false) : end_, what);
  const Record& r = at(l, l.next);
  if (r.kind != RecordKind::Format || l.offset != 0 || r.format != format) differ(&r, what);
  l.traceFormat = format;
  matched(l, r.t);
  settle(l);
  checkEnd();
}

void Replay::modemSet(int com, bool dtr, bool rts) {
  Line& l = lines_[com - 1];
  if (stopped_ || !clock_ || (dtr == l.dtr && rts == l.rts)) return;
  const std::string what = "the program set " + Com(com) + " " + ModemText(dtr, rts);
  if (l.next >= l.records.size()) differ(firstOpen(false) ? firstOpen(false) : end_, what);
  const Record& r = at(l, l.next);
  if (r.kind != RecordKind::Modem || l.offset != 0 || r.dtr != dtr || r.rts != rts) differ(&r, what);
  l.dtr = dtr;
  l.rts = rts;
  matched(l, r.t);
  settle(l);
  checkEnd();
}

void Replay::beforeInput(bool key) {
  // The operator is slower than the machine: what is due comes first.
  // (Not into the wait for the program's own end: asking for input is its answer.)
  if (clock_->mode() == pc::Clock::Mode::Fast) clock_->runUntilIdle(endIsDifference_ ? endAt_ - 1 : pc::kNever);
  const std::string what = key ? "the program waits for a key" : "the program waits for a typed line";
  const size_t next = input_ < inputs_.size() ? records_[inputs_[input_]].number : SIZE_MAX;
  for (const Line& l : lines_)
    if (l.next < l.records.size() && at(l, l.next).number < next) differ(&at(l, l.next), what);
  if (input_ == inputs_.size()) {
    if (allDone(true) && (!end_ || Text(*end_, "cause") != "program")) traceEnds();
    differ(firstOpen(true) ? firstOpen(true) : end_, what);
  }
  const Record& r = records_[inputs_[input_]];
  if ((r.kind == RecordKind::Key) != key) differ(&r, what);
}

const Record& Replay::takeInput(bool key) {
  beforeInput(key);
  const Record& r = records_[inputs_[input_++]];
  anchorTrace_ = r.t;
  anchorReplay_ = clock_->now();
  checkEnd();
  return r;
}

int Replay::readKey() { return takeInput(true).key; }

std::vector<int> Replay::readLineKeys() { return takeInput(false).keys; }

std::optional<std::pair<int, std::string>> Replay::programEnded(int code) {
  if (stopped_) return std::nullopt;
  stopped_ = true;
  const std::string what = "the program ended with exit code " + std::to_string(code);
  const Record* open = firstOpen(true);
  if (open && (!end_ || open->number < end_->number))
    return std::make_pair(kDifferenceCode, difference(open, what));
  if (end_ && end_->code != code) return std::make_pair(kDifferenceCode, difference(end_, what));
  return std::nullopt;
}

// ---- The machine's side ------------------------------------------------------------

pc::Time Replay::nextEventTime() const {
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
    const Due d = first->due.front();
    first->due.pop_front();
    anchorTrace_ = d.trace;
    anchorReplay_ = now;
    lastDelivered_ = d.record;
    first->backend->deliver(d.byte, first->uartFormat);
    checkEnd();
    return;
  }
  if (endAt_ <= now) {
    if (endIsDifference_ && deadlineRecord_ == end_) differ(end_, "the program has not ended");
    if (endIsDifference_) differ(deadlineRecord_, "the program has not got there a minute after its time");
    traceEnds();
  }
}

// ---- Ending -------------------------------------------------------------------------

std::string Replay::describe(const Record& r) const {
  const std::string com = r.line ? Com(r.line) + " " : std::string();
  switch (r.kind) {
    case RecordKind::Frame: {
      std::string s = com + "frame " + Hex(r.bytes, true);
      const std::string name = Text(r, "name"), module = Text(r, "module");
      if (!name.empty()) s += " (" + name + (module.empty() ? "" : " to " + module) + ")";
      return s;
    }
    case RecordKind::Letter: {
      const std::string name = Text(r, "name");
      return com + "letter " + Text(r, "letter") + (name.empty() ? "" : " (" + name + ")");
    }
    case RecordKind::Reply: return com + "reply " + Hex(r.bytes, true);
    case RecordKind::Answer: return com + "answer \"" + Text(r, "text") + "\"";
    case RecordKind::Raw: return com + (r.sent ? "bytes sent " : "bytes received ") + Hex(r.bytes, true);
    case RecordKind::Modem: return com + ModemText(r.dtr, r.rts);
    case RecordKind::Format: return com + "at " + FormatText(r.format);
    case RecordKind::Gone: return com + "gone";
    case RecordKind::Key: return KeyText(r.key);
    case RecordKind::Typed: return "the typed line \"" + Text(r, "text") + "\"";
    case RecordKind::End: return "the end with exit code " + std::to_string(r.code);
    default: return "a record";
  }
}

std::string Replay::difference(const Record* record, const std::string& program) const {
  // What the program last got from the machine is often why it went another way.
  std::string before;
  if (lastDelivered_ != SIZE_MAX) {
    const Record& last = records_[lastDelivered_];
    before = "; the last the machine sent was record " + std::to_string(last.number) + ", " + describe(last);
  }
  if (!record) return "replay: the trace has ended, " + program + before;
  return "replay: record " + std::to_string(record->number) + " differs: the trace has " + describe(*record) + ", " +
         program + before;
}

void Replay::differ(const Record* record, const std::string& program) {
  finish(kDifferenceCode, difference(record, program));
}

void Replay::finish(int code, const std::string& message) {
  stopped_ = true;
  endAt_ = pc::kNever;
  if (stop_) stop_(code, message);
  std::abort();  // the stop does not come back
}

}  // namespace trace
