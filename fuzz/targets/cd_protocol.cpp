// The CD drive link fed arbitrary lines: CdReadLine on its own and the three
// commands that parse records (status, play time, track list) plus one that
// only echoes, each checked against what the bytes on the wire must give.
//
// Input: the operation (see Op), a gap position and a gap length (see
// GapTime), then the bytes the drive sends, starting when the command letter
// has gone out. The byte at the gap position comes that much later.
#include <fcntl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/console/console.h"
#include "platform/cp437.h"
#include "platform/pc/pc.h"
#include "support/fresh_state.h"
#include "support/scripted_line.h"
#include "system/cdlink/cd_protocol.h"
#include "system/cdlink/serial_port.h"
#include "system/dialogue/dialogue.h"

namespace {

enum Op : uint8_t { OpReadLines, OpStatus, OpTime, OpTracks, OpSimple, kOps };

// Short gaps stay well inside the 2001 polls of 5 ms, long ones well past
// them but short enough that the next line does not time out as well.
struct Gap {
  pc::Time length;
  bool long_;
};
Gap GapTime(uint8_t g) {
  if (g < 128) return {pc::Milliseconds(int64_t{g} * 70), false};
  return {pc::Milliseconds(11000 + (int64_t{g} - 128) * 60), true};
}

// What one CdReadLine must give: a line, or a time-out.
struct Event {
  bool ok;
  std::string line;
};

// Every line ends on CR; a longer one keeps 254 characters and the CR. A
// long gap, and the end of the stream, time out whatever was begun; so does
// a line with no CR in its first 1024 bytes (noise), and the next read
// starts at the byte after them.
std::vector<Event> ExpectedReads(std::string_view stream, size_t gapAt, bool longGap) {
  std::vector<Event> events;
  std::string partial;
  uint32_t bytes = 0;
  for (size_t i = 0; i < stream.size(); ++i) {
    if (i == gapAt && longGap) {
      events.push_back({false, {}});
      partial.clear();
      bytes = 0;
    }
    if (partial.size() < kCdMaxLine) partial.push_back(stream[i]);
    ++bytes;
    if (stream[i] == '\r') {
      partial.back() = '\r';
      events.push_back({true, partial});
    } else if (bytes < kCdLineByteLimit) {
      continue;
    } else {
      events.push_back({false, {}});
    }
    partial.clear();
    bytes = 0;
  }
  events.push_back({false, {}});
  return events;
}

std::string Field(const std::string& line, size_t column) {
  return column > line.size() ? std::string() : line.substr(column - 1, 3);
}

bool ColumnIs(const std::string& line, size_t column, char c) { return column <= line.size() && line[column - 1] == c; }

// A drive's line as the console shows it: control characters other than CR
// and LF as ^X, never as themselves.
std::string Utf8(std::string_view cp437) {
  std::string visible;
  for (const char ch : cp437) {
    const auto b = static_cast<uint8_t>(ch);
    if ((b < 0x20 && b != '\r' && b != '\n') || b == 0x7F) {
      visible.push_back('^');
      visible.push_back(b == 0x7F ? '?' : static_cast<char>(b + 0x40));
    } else {
      visible.push_back(ch);
    }
  }
  return pc::Cp437ToUtf8(visible);
}

std::string FatalText(const char* message) {
  return std::string(message) + "\r\n\n\rProgramm abgebrochen mit Fehlercode 255\r\n";
}

}  // namespace

SONARIA_FUZZ_TARGET(FuzzCdProtocol) {
  static fuzz::MemFile out("cd_console");
  static const int nullIn = open("/dev/null", O_RDONLY);
  static std::unique_ptr<testing_support::ScriptedLine> far;

  fuzz::Input in(data, size);
  const Op op = static_cast<Op>(in.byte() % kOps);
  const size_t gapAt = in.byte();
  const Gap gap = GapTime(in.byte());
  const std::string stream(in.rest());

  pc::Computer& pc = testing_support::ResetAll();  // the old PC goes before the line it points to
  far = std::make_unique<testing_support::ScriptedLine>(pc::LineFormat::Make(kCdBaud));
  far->plugInto(pc, kCdPort);
  pc::ConOpen({nullIn, out.fd(), false, pc::WaitOnPc});
  out.reset();
  for (int n = 0; n <= kMaxTracks; ++n) TrackTable.Entry[n] = {0xEE, 0xEE, 0xEE};
  TrackTable.TrackCount = 0xEE;
  SerialInit();
  CdOpenLink();

  auto queue = [&](pc::Time at) {
    for (size_t i = 0; i < stream.size(); ++i) far->sendAt(i == gapAt ? at + gap.length : at, stream.substr(i, 1));
  };
  // The drive answers once the command letter is out; CdReadLine alone reads
  // what comes from the start.
  if (op == OpReadLines)
    queue(pc.now());
  else
    far->onByte = [&, queued = false](uint8_t, pc::Time now) mutable {
      if (!queued) queue(now);
      queued = true;
    };

  const std::vector<Event> expected = ExpectedReads(stream, gapAt, gap.long_);
  size_t next = 0;
  // What the commands must do with the reads they get, line by line; false
  // after a time-out, which ends the program.
  CdStatusRecord status;
  CdPlayTimeRecord time;
  TrackTableRecord tracks = TrackTable;
  std::string console;
  auto take = [&](const char* message) -> const std::string* {
    const Event& e = expected[next++];
    if (!e.ok) {
      console += FatalText(message);
      return nullptr;
    }
    return &e.line;
  };
  bool halts = false;
  switch (op) {
    case OpReadLines: break;
    case OpStatus:
      if (const std::string* l = take("Keine Antwort Statusabfrage")) {
        status = {ColumnIs(*l, 8, 'I'), ColumnIs(*l, 7, 'O'), ColumnIs(*l, 9, 'A'), ColumnIs(*l, 10, 'P')};
      } else {
        halts = true;
      }
      break;
    case OpTime:
      for (int n = 1; n <= 5 && !halts; ++n) {
        const std::string* l = take("Keine Antwort Get Time");
        if (!l) {
          halts = true;
          break;
        }
        console += Utf8(*l) + "\r\n";
        if (n == 2) time.CurrentTrack = ParseField(Field(*l, 9));
        if (n == 3) time.CurrentIndex = ParseField(Field(*l, 9));
        if (n == 4) time.Minutes = ParseField(Field(*l, 7));
        if (n == 5) time.Seconds = ParseField(Field(*l, 7));
      }
      break;
    case OpTracks:
      for (int n = 1; n <= 2 && !halts; ++n) {
        const std::string* l = take("Keine Antwort Get Info");
        if (!l)
          halts = true;
        else
          console += Utf8(*l) + "\r\n";
      }
      if (halts) break;
      tracks.TrackCount = 1;
      for (;;) {
        const std::string* l = take("Keine Antwort Get Info");
        if (!l) {
          halts = true;
          break;
        }
        if (l->find("Ende") != std::string::npos) break;
        const uint8_t track = ParseField(Field(*l, 1));
        if (track < 1 || track > kMaxTracks) continue;
        tracks.TrackCount = track;
        tracks.Entry[track] = {track, ParseField(Field(*l, 5)), ParseField(Field(*l, 9))};
      }
      break;
    case OpSimple:
      if (const std::string* l = take("Keine Antwort abspielen"))
        console += Utf8(*l) + "\r\n";
      else
        halts = true;
      break;
    default: break;
  }

  bool halted = false;
  try {
    switch (op) {
      case OpReadLines:
        for (const Event& e : expected) {
          std::string line;
          const bool ok = CdReadLine(line);
          FUZZ_CHECK(ok == e.ok);
          if (ok) FUZZ_CHECK(line == e.line);
        }
        FUZZ_CHECK(far->pending() == 0);
        break;
      case OpStatus: CdQueryStatus(); break;
      case OpTime: CdGetTime(); break;
      case OpTracks: CdGetTracks(); break;
      case OpSimple: CdPlay(); break;
      default: break;
    }
  } catch (const pc::HaltException& e) {
    FUZZ_CHECK(e.code == 255);
    halted = true;
  }
  far->onByte = nullptr;
  FUZZ_CHECK(halted == halts);
  pc::ConFlush();
  const std::string shown = out.contents();
  FUZZ_CHECK(fuzz::ValidUtf8(shown));
  FUZZ_CHECK(shown == console);

  FUZZ_CHECK(CdStatus.CdInserted == status.CdInserted && CdStatus.DoorOpen == status.DoorOpen &&
             CdStatus.AudioCd == status.AudioCd && CdStatus.Playing == status.Playing);
  FUZZ_CHECK(CdPlayTime.CurrentTrack == time.CurrentTrack && CdPlayTime.CurrentIndex == time.CurrentIndex &&
             CdPlayTime.Minutes == time.Minutes && CdPlayTime.Seconds == time.Seconds);
  FUZZ_CHECK(TrackTable.TrackCount == tracks.TrackCount);
  for (int n = 0; n <= kMaxTracks; ++n) {
    const TrackEntry& a = TrackTable.Entry[n];
    const TrackEntry& b = tracks.Entry[n];
    FUZZ_CHECK(a.TrackNumber == b.TrackNumber && a.TrackMinutes == b.TrackMinutes && a.TrackSeconds == b.TrackSeconds);
  }
  // Whatever the command left unread stays for the next one, never more
  // than the ring can hold.
  FUZZ_CHECK(SerialPortTable.DroppedBytes[kCdPort].load() == 0);
  return 0;
}
