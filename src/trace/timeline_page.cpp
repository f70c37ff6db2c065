/*
 * Turns trace records into marks and streams them into an HTML page through a caller's write
 * function. The order is begin(), then add() and skipped() as the file is read, then end(). add()
 * takes a record's text from the Timeline, then either joins it to the open frame or letter, keeps
 * it open, or emits it at once. Emitted marks gather as JSON in a chunk that is compressed and
 * written when full. Lane names are written last, because new lanes may turn up until the final
 * record.
 */
#include "trace/timeline_page.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include <zlib.h>

#include "trace/json_writer.h"
#include "trace/protocol.h"

namespace trace {

namespace {

constexpr const char* kOperatorLane = "operator";
constexpr const char* kDriveLane = "CD drive";
constexpr const char* kLinesLane = "lines";

// Falls back to the record's own time when it has no times of its bytes, so such a record still
// gets a place on the time axis.
pc::Time FirstByte(const Record& r) { return r.times.empty() ? r.t : r.times.front(); }
pc::Time LastByte(const Record& r) { return r.times.empty() ? r.t : r.times.back(); }

// A missing key and a value that is no boolean both count as false, so a reply without "expected"
// is marked as a warning in joins().
bool Flag(const Record& r, const char* key) {
  const auto it = r.fields.find(key);
  return it != r.fields.end() && it->is_boolean() && it->get<bool>();
}

// JSON inside a <script> element: "</script" or "<!--" would end or change
// the element. '<' stands only inside JSON strings, where \u003c says the same.
std::string ScriptSafe(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

std::string HtmlText(const std::string& s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A chunk of marks is written once it holds this many, or this many bytes.
constexpr size_t kChunkMarks = 4096;
constexpr size_t kChunkBytes = 1 << 20;
// Lines that are no record named on the page; the rest are counted.
constexpr size_t kSkippedNamed = 1000;

// A chunk's marks, deflated (zlib's format, which the browser's
// DecompressionStream("deflate") takes) and in base64: a trace's texts
// repeat, so the page is a fraction of the trace.
std::string Deflated(std::string_view text) {
  // The size goes in as the room available and comes back as the bytes used, hence the resize
  // below. compressBound gives the worst case, so the buffer can't be too small.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), 1) != Z_OK)
    throw std::bad_alloc();  // its only failure with room enough given
  out.resize(size);
  return out;
}

std::string Base64(std::string_view bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    // A short last group is filled with zero bits. For the single byte 0x4D, n is 1 and v is
    // 0x4D0000: the digits are 19 (T) and 16 (Q), then k exceeds n twice, giving "TQ==".
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

const char* const kTitle = "@TITLE@";
const char* const kData = "@DATA@";

}  // namespace

TimelinePage::TimelinePage(TimelineFilter filter, Write write) : timeline_(filter), write_(std::move(write)) {}

// The first failed write is remembered and nothing is written after it, so callers need not check
// each piece; end() reports the result.
void TimelinePage::put(std::string_view text) {
  if (!failed_ && !write_(text)) failed_ = true;
}

void TimelinePage::begin(const std::string& title) {
  const std::string_view page(kTimelinePage);
  const std::string heading = HtmlText(title);
  // The page must hold the title marker twice and then the data marker; the 7 and 6 below are the
  // markers' lengths. tail_ remains a view into the static page text, so it is still valid in
  // end().
  const size_t first = page.find(kTitle), second = page.find(kTitle, first + 1), data = page.find(kData);
  put(page.substr(0, first));
  put(heading);
  put(page.substr(first + 7, second - first - 7));
  put(heading);
  put(page.substr(second + 7, data - second - 7));
  tail_ = page.substr(data + 6);
}

// Marks refer to lanes by index, and chunks with those indexes may already be written, so lanes
// are only appended and never reordered. The operator's lane is put in first and so is always 0.
size_t TimelinePage::lane(const std::string& name) {
  if (lanes_.empty()) lanes_.push_back(kOperatorLane);
  const auto it = std::find(lanes_.begin(), lanes_.end(), name);
  if (it != lanes_.end()) return static_cast<size_t>(it - lanes_.begin());
  lanes_.push_back(name);
  return lanes_.size() - 1;
}

// Appends one JSON array: from, to, lane, kind, warn as 0 or 1, text. A second mark in a chunk
// might read ,[5,9,1,"frame",0,"..."]. The kind goes in unescaped because it is one of the
// literals set in place().
void TimelinePage::emit(const Mark& m) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%s[%lld,%lld,%zu,\"", chunkMarks_ ? "," : "", static_cast<long long>(m.from),
                static_cast<long long>(m.to), m.lane);
  chunk_ += buf;
  chunk_ += m.kind;
  chunk_ += m.warn ? "\",1," : "\",0,";
  AppendJsonString(chunk_, m.text);
  chunk_ += ']';
  if (++chunkMarks_ >= kChunkMarks || chunk_.size() >= kChunkBytes) flushChunk();
}

void TimelinePage::emitOpen(std::optional<Mark>& open) {
  if (open) emit(*open);
  open.reset();
}

// Each chunk is a complete JSON array, compressed on its own. Base64 contains no '<', so this
// needs no ScriptSafe().
void TimelinePage::flushChunk() {
  if (!chunkMarks_) return;
  chunk_.insert(chunk_.begin(), '[');
  chunk_ += ']';
  put("<script type=\"application/octet-stream\" class=\"marks\">");
  put(Base64(Deflated(chunk_)));
  put("</script>\n");
  chunk_.clear();
  chunkMarks_ = 0;
}

void TimelinePage::skipped(const std::string& note) {
  if (skipped_.size() < kSkippedNamed)
    skipped_.push_back(note);
  else
    ++skippedMore_;
}

// A reply can only end the open frame and an answer only the open letter. The first one taken
// closes the mark, so a second reply returns false here and gets a mark of its own from place().
bool TimelinePage::joins(const Record& r, const Mark& m) {
  std::optional<Mark>& open = r.kind == RecordKind::Reply ? openFrame_ : openLetter_;
  if ((r.kind != RecordKind::Reply && r.kind != RecordKind::Answer) || !open) return false;
  open->to = std::max(open->to, m.to);
  open->text += "\n" + m.text;
  open->warn = open->warn || (r.kind == RecordKind::Reply && (!Flag(r, "expected") || Flag(r, "short")));
  emitOpen(open);
  return true;
}

// The mark's lane, kind and colour, by its record.
void TimelinePage::place(const Record& r, Mark& m) {
  // Calling lane() adds a lane that doesn't exist yet, so this runs only for records that become
  // marks themselves.
  switch (r.kind) {
    case RecordKind::Frame: {
      const NamedModule* info = r.bytes.empty() ? nullptr : ModuleAt(r.bytes[0]);
      m.lane = lane(info ? std::string(info->name) + " " + Hex2(info->address)
                         : "module " + (r.bytes.empty() ? std::string("?") : Hex2(r.bytes[0])));
      m.kind = "frame";
      return;
    }
    case RecordKind::Reply: {  // a reply no frame asked for
      // Two bytes are needed to work out who replied; a shorter reply is looked up as address 0.
      const uint8_t from = r.bytes.size() >= 2 ? ReplyByte(r.bytes[0], r.bytes[1]) : 0;
      const NamedModule* info = ModuleAt(from);
      m.lane = lane(info ? std::string(info->name) + " " + Hex2(info->address) : "COM1 other");
      m.kind = "frame";
      m.warn = true;
      return;
    }
    case RecordKind::Letter:
    case RecordKind::Answer:
      m.lane = lane(kDriveLane);
      m.kind = "letter";
      return;
    case RecordKind::Key:
    case RecordKind::Typed:
    case RecordKind::Screen:
      m.lane = lane(kOperatorLane);
      m.kind = r.kind == RecordKind::Screen ? "screen" : "key";
      return;
    case RecordKind::Raw:
      m.lane = r.line == 2 ? lane(kDriveLane) : lane(kLinesLane);
      m.kind = "line";
      m.warn = true;
      return;
    case RecordKind::Modem:
    case RecordKind::Format:
    case RecordKind::Gone:
      m.lane = lane(kLinesLane);
      m.kind = "line";
      m.warn = r.kind == RecordKind::Gone;
      return;
    default:
      m.lane = lane(kLinesLane);
      m.kind = "session";
      m.warn = r.kind == RecordKind::End && r.code != 0;
      return;
  }
}

void TimelinePage::add(const Record& r) {
  const auto line = timeline_.line(r);
  if (!line) return;
  Mark m;
  m.from = FirstByte(r);
  m.to = LastByte(r);
  m.text = *line;
  // Tried before place(): a joined reply keeps its frame's lane, and placing it first could leave
  // an empty lane on the page.
  if (joins(r, m)) return;
  place(r, m);
  // A frame or letter stays open for its reply or answer; one before it had none.
  if (r.kind == RecordKind::Frame) {
    ++frameMarks_;
    // The earlier frame must be emitted before it is overwritten, or its mark would be lost. As a
    // frame is held until it closes, marks of other kinds that came later can stand before it in
    // the output.
    emitOpen(openFrame_);
    openFrame_ = std::move(m);
  } else if (r.kind == RecordKind::Letter) {
    emitOpen(openLetter_);
    openLetter_ = std::move(m);
  } else {
    emit(m);
  }
}

bool TimelinePage::end() {
  // Open marks go into the chunk before it is flushed; afterwards nothing would write them.
  emitOpen(openFrame_);
  emitOpen(openLetter_);
  flushChunk();
  std::vector<std::string> lanes = lanes_;
  if (lanes.empty()) lanes.push_back(kOperatorLane);
  std::string json = "{\"lanes\":[";
  for (size_t i = 0; i < lanes.size(); ++i) {
    if (i) json += ',';
    AppendJsonString(json, lanes[i]);
  }
  json += "],\"skipped\":[";
  for (size_t i = 0; i < skipped_.size(); ++i) {
    if (i) json += ',';
    AppendJsonString(json, skipped_[i]);
  }
  json += "],\"skippedMore\":" + std::to_string(skippedMore_) + "}";
  put("<script type=\"application/json\" id=\"meta\">");
  // The skipped notes and lane names are plain JSON here, not base64, so a '<' in them has to be
  // escaped.
  put(ScriptSafe(json));
  put("</script>");
  put(tail_);
  return !failed_;
}

}  // namespace trace
