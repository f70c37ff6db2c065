#include "trace/recorder.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "trace/protocol.h"

namespace trace {

namespace {

// Bytes coming more than this many times faster than the line carries, past
// a burst of this many, are a flood: counted, not recorded.
constexpr pc::Time kFloodFactor = 16;
constexpr size_t kFloodBurst = 4096;
// Raw bytes arriving closer together than this many character times are one record.
constexpr int kRawGapChars = 4;
constexpr size_t kRawMax = 16;
// A CD drive answer longer than this without its CR is written as raw bytes.
constexpr size_t kAnswerMax = 1024;
// A screen record holds at most this much of a line that does not end.
constexpr size_t kScreenMax = 1024;
// Unread bytes the bus driver's receive ring holds at the most.
constexpr size_t kUnreadMax = 1024;
// A batched trace file writes once this much has gathered: a fast session's
// start-up and a CD in and out fit, so they cost one write() rather than a
// few. Every write() to a file costs its file system a round of its own
// besides the copy, so once a trace has grown long its batches grow too
// (fewer and larger writes), while a short one does not pay for the
// memory a larger batch takes.
// (Blocks taken ahead with fallocate make the writes a third cheaper on
// ext4, but freeing such a file costs twice as much, which the next
// --trace-overwrite or whoever deletes the trace pays: more than saved.)
constexpr size_t kBatchSize = 65536;
constexpr size_t kLongBatchSize = 262144;
constexpr uint64_t kLongTrace = 1 << 20;
// The old file --trace-overwrite replaces is let go of aside from this size on.
// A smaller one is freed at once, before the new one takes any pages (which
// then come from those just freed): that takes some 0.03-0.08 ms a megabyte,
// and a second thread, however short-lived, costs a fast run more than
// that (its start, and the session's own work slowed while it frees beside
// it and takes fresh pages meanwhile).
constexpr off_t kReleaseAsideFrom = 16 << 20;

// Whether each byte followed the one before a character time later, give
// or take half of one.
bool AtPace(std::span<const pc::Time> times, pc::Time charTime) {
  const pc::Time half = charTime / 2;
  for (size_t i = 1; i < times.size(); ++i) {
    const pc::Time late = times[i] - times[i - 1] - charTime;
    if (late < -half || late > half) return false;
  }
  return true;
}

std::string WallTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  gmtime_r(&ts.tv_sec, &parts);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
  return buf;
}

// What the bus driver's receive ring holds unread, as far as we can tell:
// what comes while it is full is lost, as there.
class UnreadBytes {
 public:
  void push(uint8_t b) {
    if (count_ < kUnreadMax) bytes_[(head_ + count_++) % kUnreadMax] = b;
  }
  // Up to `n` of the oldest, taken out into `out`; how many.
  size_t take(uint8_t* out, size_t n) {
    n = std::min(n, count_);
    for (size_t i = 0; i < n; ++i) out[i] = bytes_[(head_ + i) % kUnreadMax];
    head_ = (head_ + n) % kUnreadMax;
    count_ -= n;
    return n;
  }
  void clear() { head_ = count_ = 0; }

 private:
  std::array<uint8_t, kUnreadMax> bytes_{};
  size_t head_ = 0, count_ = 0;
};

// The module bus on COM1: frames out, eight-byte replies back.
//
// Whether a reply was the expected one is judged on what the program read
// for it, which is not always what the module sent: bytes left over from an
// earlier reply (a ninth byte) come first, and a resynchronisation (DTR
// low) drains what is left before the next frame.
class BusRecorder final : public LineRecorder {
 public:
  using LineRecorder::LineRecorder;

  // Byte by byte, so what a byte does at most times stays short; the rest
  // is out of line.
  void sent(uint8_t byte, pc::Time at) override {
    if (!admit(true, at)) return;
    closeMisread();
    if (frame_.empty()) startFrame();
    frame_.add(byte, at);
    // A frame is its length byte's worth and four: at most 259 bytes.
    const auto b = frame_.bytes();
    if (b.size() >= 3 && b.size() == b[2] + 4u) frameDone();
  }

  void received(uint8_t byte, pc::Time at) override {
    if (!admit(false, at)) return;
    closeMisread();
    unread_.push(byte);
    if (awaiting_) {
      reply_.add(byte, at);
      if (reply_.size() == kReplySize) writeReply();
      return;
    }
    stray(byte, at);
  }

  pc::Time straysDue() const override {
    return stray_.empty() ? pc::kNever : stray_.times().back() + kRawGapChars * charTime_;
  }

  void finish() override {
    closeMisread();
    if (!frame_.empty()) raw(true, frame_, "frame cut off");
    if (!reply_.empty()) writeReply();
    if (!stray_.empty()) raw(false, stray_, "no reply due");
    awaiting_ = false;
  }

 protected:
  void settle() override {
    if (!stray_.empty()) raw(false, stray_, "no reply due");
  }
  void dtrDropped() override {
    // The program gave up on the reply and resynchronises: what arrives
    // until the next frame is drained.
    if (!frame_.empty()) raw(true, frame_, "frame cut off");
    if (!reply_.empty()) writeReply();
    awaiting_ = false;
    draining_ = true;
  }

 private:
  [[gnu::noinline]] void frameDone() {
    const auto b = frame_.bytes();
    if (b.back() == kFrameEnd) {
      writeFrame();
      lastAddress_ = b[0];
      lastCommand_ = b[1];
      awaiting_ = true;
    } else {
      raw(true, frame_, "frame without its end byte");
    }
    frame_.clear();
  }

  [[gnu::noinline]] void stray(uint8_t byte, pc::Time at) {
    if (!stray_.empty() && (stray_.size() >= kRawMax || at - stray_.times().back() > kRawGapChars * charTime_))
      raw(false, stray_, "no reply due");
    stray_.add(byte, at);
    recorder_.straysMoved();
  }

  [[gnu::noinline]] void startFrame() {
    if (!reply_.empty()) writeReply();
    if (!stray_.empty()) raw(false, stray_, "no reply due");
    awaiting_ = false;
    if (draining_) unread_.clear();
    draining_ = false;
  }

  [[gnu::noinline]] void writeFrame() {
    const auto b = frame_.bytes();
    JsonObject r = begin("frame", frame_, true);
    r.fields(FrameFields(b[0], b[1]));
    r.hex("data", b.subspan(3, b.size() - 4));
    r.hex("hex", b);
    write(r);
  }

  [[gnu::noinline]] void writeReply() {
    const auto b = reply_.bytes();
    // What the program took for this reply: left-overs first.
    uint8_t read[kReplySize];
    const size_t n = unread_.take(read, kReplySize);
    const bool expected = n == kReplySize && ReplyByte(read[0], read[1]) == lastAddress_ &&
                          (ReplyByte(read[4], read[5]) & 0x0F) == lastCommand_;
    JsonObject r = begin("reply", reply_, false);
    r.hex("hex", b);
    if (b.size() >= 2) r.hex("addr", ReplyByte(b[0], b[1]));
    if (b.size() >= 6) r.hex("status", ReplyByte(b[4], b[5]));
    r.flag("expected", expected);
    if (b.size() < kReplySize) r.flag("short", true);
    if (!std::equal(read, read + n, b.begin(), b.end())) r.hex("read", {read, n});
    write(r);
    reply_.clear();
    awaiting_ = false;
  }

  // The fields a frame's address and command make, as a record has them:
  // looked up once for each pair a session sends, not for every frame.
  std::string_view FrameFields(uint8_t address, uint8_t command) {
    Fields& f = fields_[(address ^ (command * 7u)) % kFieldsCached];
    const uint16_t key = static_cast<uint16_t>(address << 8 | command);
    if (!f.text.empty() && f.key == key) return f.text;
    f.key = key;
    f.text.clear();
    TextBuffer buffer;
    JsonObject o(buffer);
    o.hex("addr", address);
    if (const NamedModule* m = ModuleAt(address)) o.word("module", m->name);
    o.hex("cmd", command);
    if (const char* name = CommandName(address, command)) o.word("name", name);
    // A comma for the object's opening brace: they follow other fields.
    f.text.assign(buffer.data(), buffer.size());
    f.text[0] = ',';
    return f.text;
  }
  static constexpr size_t kFieldsCached = 64;
  struct Fields {
    uint16_t key = 0;
    std::string text;
  };
  std::array<Fields, kFieldsCached> fields_;

  Bytes frame_, reply_, stray_;
  UnreadBytes unread_;
  bool awaiting_ = false;
  bool draining_ = false;
  uint8_t lastAddress_ = 0, lastCommand_ = 0;
};

// The CD drive on COM2: one letter out, CR-terminated lines back.
class CdRecorder final : public LineRecorder {
 public:
  using LineRecorder::LineRecorder;

  void sent(uint8_t byte, pc::Time at) override {
    if (!admit(true, at)) return;
    closeMisread();
    const char* name = CdLetterName(byte);
    if (!name) {
      // Bytes that are no letter (noise, a flood at the simulator's line)
      // gather into one raw record, as many as a record holds.
      if (!noise_.empty() && (noise_.size() >= Bytes::kMax || at - noise_.times().back() > kRawGapChars * charTime_))
        raw(true, noise_, "no command letter");
      noise_.add(byte, at);
      recorder_.straysMoved();
      return;
    }
    settle();
    letter_.add(byte, at);
    JsonObject r = begin("letter", letter_, true);
    const char letter = static_cast<char>(byte);
    r.field("letter", std::string_view(&letter, 1));
    r.word("name", name);
    r.hex("hex", byte);
    write(r);
    letter_.clear();
  }

  void received(uint8_t byte, pc::Time at) override {
    if (!admit(false, at)) return;
    closeMisread();
    settle();
    answer_.add(byte, at);
    if (byte == kLineEnd) {
      const auto b = answer_.bytes();
      JsonObject r = begin("answer", answer_, false);
      r.cp437("text", {reinterpret_cast<const char*>(b.data()), b.size() - 1});
      r.hex("hex", b);
      write(r);
      answer_.clear();
    } else if (answer_.size() >= kAnswerMax) {
      raw(false, answer_, "answer without its end");
    }
  }

  void finish() override {
    closeMisread();
    settle();
    if (!answer_.empty()) raw(false, answer_, "answer cut off");
  }

  pc::Time straysDue() const override {
    return noise_.empty() ? pc::kNever : noise_.times().back() + kRawGapChars * charTime_;
  }

 protected:
  void settle() override {
    if (!noise_.empty()) raw(true, noise_, "no command letter");
  }
  static_assert(kAnswerMax <= Bytes::kMax);
  Bytes letter_, answer_, noise_;
};

}  // namespace

// ---- The file ---------------------------------------------------------------

namespace {

// Lets go of the old file's last reference on a thread of its own: freeing
// a trace of some megabytes (its pages, its blocks) takes longer than
// writing the first records of the new one, and the session need not wait
// for it.
void ReleaseAside(int fd) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);  // signals are the session's
  try {
    std::thread([fd] { ::close(fd); }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// --trace-overwrite of a trace file that holds something: a new file under
// its name, with its mode and owner, rather than the old one truncated.
// Truncated and written again, ext4 takes the file for one being replaced
// and forces its data out at close, which costs a fast run a fifth of its
// time; a new file costs what any new file does. The old one is held open
// while its name goes, so that a large one is freed aside (ReleaseAside),
// not in unlink(). A link, a file with other names or one that is not ours
// to remove is truncated as before (-1).
int ReplaceFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size == 0) return -1;
  // Only the same file, not one put there since.
  int old = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat held {};
  if (old >= 0 && (fstat(old, &held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino)) {
    ::close(old);
    old = -1;
  }
  if (::unlink(path.c_str()) != 0) {
    if (old >= 0) ::close(old);
    return -1;
  }
  if (old >= 0 && st.st_size >= kReleaseAsideFrom)
    ReleaseAside(old);
  else if (old >= 0)
    ::close(old);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (fd < 0) return -1;
  // Each change is a journal entry of its own: only what the new file does not have already.
  struct stat made {};
  const bool known = fstat(fd, &made) == 0;
  if (!known || made.st_uid != st.st_uid || made.st_gid != st.st_gid) (void)!fchown(fd, st.st_uid, st.st_gid);
  if (!known || (made.st_mode & 07777) != (st.st_mode & 07777)) (void)!fchmod(fd, st.st_mode & 07777);
  return fd;
}

}  // namespace

std::unique_ptr<TraceFile> TraceFile::Create(const std::string& path, bool overwrite, std::string& error) {
  int fd = overwrite ? ReplaceFile(path) : -1;
  // Without O_TRUNC unless told: what the file held is looked at before any of it goes.
  // Not blocking: a FIFO nobody reads yet would hold the start without a word.
  if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (overwrite ? O_TRUNC : 0), 0644);
  if (fd < 0 && errno == ENXIO) {
    error = "cannot create the trace " + path + ": it is a FIFO that nobody reads (start its reader first)";
    return nullptr;
  }
  if (fd < 0) {
    error = "cannot create the trace " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  struct stat st {};
  if (!overwrite && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    ::close(fd);
    error = RefusalText(path, static_cast<uint64_t>(st.st_size));
    return nullptr;
  }
  auto file = std::make_unique<TraceFile>(fd, path);
  file->owned_ = true;
  return file;
}

std::string TraceFile::RefusalText(const std::string& path, uint64_t size) {
  return "--trace " + path + ": the file exists and holds " + std::to_string(size) +
         " bytes; name another file, or add --trace-overwrite to replace it";
}

std::string TraceFile::Refusal(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return "";
  return RefusalText(path, static_cast<uint64_t>(st.st_size));
}

TraceFile::TraceFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  // The batch and the record that passes it, without growing on the way.
  batch_.reserve(kBatchSize + 4096);
}

TraceFile::~TraceFile() {
  flush();
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void TraceFile::setBatched(bool batched) {
  if (!batched) flush();
  batched_ = batched;
}

void TraceFile::dropLine(JsonObject& line) {
  batch_.cut(line.start());
  lineOpen_ = false;
}

void TraceFile::flush() {
  // Only whole lines go out: no line is being built now.
  assert(!lineOpen_);
  size_t done = 0;
  while (!failed_ && done < batch_.size()) {
    const ssize_t n = ::write(fd_, batch_.data() + done, batch_.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const std::string why = n < 0 ? std::strerror(errno) : "nothing written";
    failed_ = true;
    // Half a line would be a broken record: back to the last whole one.
    size_t whole = done;
    while (whole > 0 && batch_.data()[whole - 1] != '\n') --whole;
    if (whole < done) {
      const off_t at = lseek(fd_, 0, SEEK_CUR);
      const off_t cut = at - static_cast<off_t>(done - whole);
      if (at >= 0 && ftruncate(fd_, cut) == 0) lseek(fd_, cut, SEEK_SET);
      done = whole;
    }
    const std::string note = "cannot write the trace " + name_ + ": " + why +
                             "; it ends with the last whole record, and the session goes on without it";
    if (notes_) {
      notes_(note);
    } else {
      const std::string line = "sonaria: " + note + "\n";
      (void)!::write(2, line.data(), line.size());
    }
  }
  written_ += done;
  batch_.cut(0);
  if (batchSize_ < kLongBatchSize && written_ >= kLongTrace) {
    batchSize_ = kLongBatchSize;
    batch_.reserve(batchSize_ + 4096);
  }
}

// ---- One line ---------------------------------------------------------------

JsonObject LineRecorder::begin(std::string_view ev, pc::Time at, bool own) {
  JsonObject r = recorder_.begin(ev, at, own);
  r.word("line", com_ == 1 ? "com1" : "com2");
  return r;
}

JsonObject LineRecorder::begin(std::string_view ev, const Bytes& b, bool own) {
  const auto times = b.times();
  JsonObject r = begin(ev, times.front(), own);
  if (times.size() < 2) return r;
  r.time("te", times.back());
  if (!AtPace(times, charTime_))
    r.numbers("dt", times.size() - 1, [&](size_t i) { return (times[i + 1] - times[0]) / 1000; });
  return r;
}

void LineRecorder::raw(bool sent, Bytes& b, std::string_view why) {
  JsonObject r = begin("raw", b, false);
  r.word("dir", sent ? "tx" : "rx");
  r.hex("hex", b.bytes());
  r.word("why", why);
  write(r);
  b.clear();
}

void LineRecorder::misread(bool sent, uint8_t byte, pc::Time at, std::string_view why) {
  if (!misread_.empty() && (sent != misreadSent_ || why != misreadWhy_ || misread_.size() >= Bytes::kMax))
    writeMisread();
  if (misread_.empty()) {
    // Whatever was open ends here: no record runs across damaged bytes.
    finish();
    misreadSent_ = sent;
    misreadWhy_ = why;
  }
  misread_.add(byte, at);
}

void LineRecorder::writeMisread() {
  JsonObject r = begin("raw", misread_, false);
  r.word("dir", misreadSent_ ? "tx" : "rx");
  r.hex("hex", misread_.bytes());
  r.field("why", misreadWhy_);
  write(r);
  misread_.clear();
}

void LineRecorder::admittedAfterDrops(bool sent) {
  settle();  // the bytes before the gap come first
  writeDropped(sent ? 0 : 1);
}

void LineRecorder::setFormat(const pc::LineFormat& format) {
  format_ = format;
  charTime_ = format.charTime();
  floodCost_ = std::max<pc::Time>(1, charTime_ / kFloodFactor);
  floodMost_ = static_cast<pc::Time>(kFloodBurst) * floodCost_;
}

void LineRecorder::writeDropped(int dir) {
  Budget& b = budget_[dir];
  if (!b.dropped) return;
  JsonObject r = begin("dropped", b.firstDropped, true);
  r.word("dir", dir == 0 ? "tx" : "rx");
  r.field("bytes", static_cast<int64_t>(b.dropped));
  r.time("te", b.lastDropped);
  write(r);
  b.dropped = 0;
}

void LineRecorder::modemLines(bool dtr, bool rts, pc::Time at) {
  closeMisread();
  settle();
  const bool dropped = dtr_ && !dtr;
  dtr_ = dtr;
  if (dropped) dtrDropped();
  JsonObject r = begin("modem", at, true);
  r.flag("dtr", dtr);
  r.flag("rts", rts);
  write(r);
}

void LineRecorder::formatChanged(const pc::LineFormat& format, pc::Time at) {
  closeMisread();
  settle();
  setFormat(format);
  JsonObject r = begin("format", at, true);
  r.field("format", FormatText(format));
  r.field("divisor", int64_t{format.divisor});
  r.field("bits", int64_t{format.dataBits});
  const char parity = ParityLetter(format.parity);
  r.field("parity", std::string_view(&parity, 1));
  r.field("stop", int64_t{format.stopBits});
  write(r);
}

void LineRecorder::gone(const std::string& why, pc::Time at) {
  finish();
  JsonObject r = begin("gone", at, true);
  r.field("why", why);
  write(r);
}

void LineRecorder::back(const std::string& what, pc::Time at) {
  finish();
  JsonObject r = begin("back", at, true);
  r.field("what", what);
  write(r);
}

void LineRecorder::roundTrip(uint32_t ms, pc::Time at) {
  JsonObject r = begin("rtt", at, true);
  r.field("ms", static_cast<int64_t>(ms));
  write(r);
}

// ---- The session ---------------------------------------------------------------

Recorder::Recorder(std::unique_ptr<TraceFile> file, const pc::Clock& clock, bool wallTimes)
    : file_(std::move(file)), clock_(clock), wallTimes_(wallTimes) {
  lines_[0] = std::make_unique<BusRecorder>(*this, 1);
  lines_[1] = std::make_unique<CdRecorder>(*this, 2);
  // Its next event moves only when a stray byte comes, and it says so: the
  // clock's shortcut for advances that find nothing due stays on.
  reportsNextEventMoves();
}

Recorder::~Recorder() = default;

JsonObject Recorder::begin(std::string_view ev, pc::Time at, bool own) {
  if (own) {
    if (beforeOwnRecord_) beforeOwnRecord_();
    if (!screen_.empty()) {
      writeScreen(screen_);
      screen_.clear();
    }
  }
  JsonObject r = file_->line();
  r.word("ev", ev);
  r.time("t", at);
  if (wallTimes_) r.field("wall", WallTime());
  return r;
}

LineRecorder& Recorder::line(int com) { return *lines_[com == 1 ? 0 : 1]; }

pc::Time Recorder::nextEventTime() const {
  if (clock_.mode() != pc::Clock::Mode::Paced || ended_) return pc::kNever;
  return std::min(lines_[0]->straysDue(), lines_[1]->straysDue());
}

void Recorder::runEvent(pc::Time now) {
  for (auto& l : lines_)
    if (l->straysDue() <= now) l->strays();
}

void Recorder::screenStarts() {
  if (!screen_.empty()) return;
  screenAt_ = clock_.now();
  screenStarted_ = true;
}

void Recorder::screen(std::string_view cp437) {
  if (ended_ || cp437.empty()) return;
  if (screen_.empty() && !screenStarted_) screenAt_ = clock_.now();
  screenStarted_ = false;
  // Each line goes into its record as it is scanned for its end: a whole
  // line handed over at once, as the console does, is read once.
  while (!cp437.empty()) {
    const size_t taken = screenLine(cp437);
    if (taken == 0) break;
    cp437.remove_prefix(taken);
    screenAt_ = clock_.now();
  }
  if (cp437.empty()) return;
  screen_.append(cp437);
  if (screen_.size() >= kScreenMax) {
    writeScreen(screen_);
    screen_.clear();
  }
}

size_t Recorder::screenLine(std::string_view cp437) {
  JsonObject r = begin("screen", screenAt_, false);
  char* p = r.string("text", json_detail::kEscapedMax * (screen_.size() + cp437.size()));
  // What is held of the line has no line end: it goes first, as it is.
  json_detail::LineScan held;
  if (!screen_.empty()) p = json_detail::PutCp437Line(p, screen_, held);
  json_detail::LineScan scan{.before = screen_.empty() ? '\0' : screen_.back(), .plain = held.plain && screenPlain_};
  p = json_detail::PutCp437Line(p, cp437, scan);
  if (!scan.ended) {
    // No line end: what there is waits for more.
    file_->dropLine(r);
    screenPlain_ = scan.plain;
    return 0;
  }
  r.endString(p);
  // An escape sequence or a bell as the bytes they are.
  if (!scan.plain) {
    screen_.append(cp437.substr(0, scan.taken));
    r.hex("hex", std::span(reinterpret_cast<const uint8_t*>(screen_.data()), screen_.size()));
  }
  write(r);
  screen_.clear();  // its room kept for the next line
  screenPlain_ = true;
  return scan.taken;
}

void Recorder::writeScreen(std::string_view text) {
  JsonObject r = begin("screen", screenAt_, false);
  r.cp437("text", text);
  // An escape sequence or a bell as the bytes they are.
  if (!screenPlain_) r.hex("hex", std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  write(r);
  screenPlain_ = true;
}

void Recorder::flush() {
  if (!screen_.empty()) {
    writeScreen(screen_);
    screen_.clear();
  }
  for (auto& l : lines_) l->strays();
  file_->flush();
}

void Recorder::session(std::string_view program, std::string_view version, const std::vector<LineInfo>& lines) {
  JsonObject r = begin("session", clock_.now(), true);
  r.field("program", program);
  r.field("version", version);
  r.field("mode", clock_.mode() == pc::Clock::Mode::Fast ? "fast" : "paced");
  if (!wallTimes_) r.field("wall", WallTime());
  for (const LineInfo& l : lines) r.field(l.name, l.what);
  write(r);
}

void Recorder::key(int key) {
  JsonObject r = begin("key", clock_.now(), true);
  r.field("key", int64_t{key});
  const char c = static_cast<char>(key);
  if (key >= 0x20 && key <= 0xFF && key != 0x7F) r.cp437("char", std::string_view(&c, 1));
  write(r);
}

void Recorder::typed(std::string_view cp437, const std::vector<int>& keys) {
  JsonObject r = begin("typed", clock_.now(), true);
  r.cp437("text", cp437);
  // The keys only when editing or odd keys made the line: the text and its end say the rest.
  bool plain = keys.size() == cp437.size() + 1;
  for (size_t i = 0; plain && i < cp437.size(); ++i) plain = keys[i] == static_cast<uint8_t>(cp437[i]);
  if (!plain) r.numbers("keys", keys.size(), [&](size_t i) { return keys[i]; });
  write(r);
}

void Recorder::end(int code, EndCause cause, std::string_view messageCp437) {
  if (ended_) return;
  for (auto& l : lines_) {
    l->finish();
    l->finishDropped();
  }
  static constexpr const char* kCauses[] = {"program", "signal", "line", "input"};
  JsonObject r = begin("end", clock_.now(), true);
  r.field("code", int64_t{code});
  r.word("cause", kCauses[static_cast<int>(cause)]);
  if (!messageCp437.empty()) r.cp437("message", messageCp437);
  write(r);
  ended_ = true;
  file_->flush();
}

}  // namespace trace
