/*
 * Talks to the CD controller by sending one letter and reading its answer line by line from the
 * receive ring. CdOpenLink must come first; after that each operation sends its letter, reads a
 * fixed number of lines or up to an end mark, and cuts values from fixed columns into CdStatus,
 * CdPlayTime or TrackTable. Old input is not discarded before a letter goes out, so an answer has
 * to be read completely or its rest would be taken for the next one. A missing line ends in
 * FatalError.
 */
#include "system/cdlink/cd_protocol.h"

#include <algorithm>

#include "platform/api.h"
#include "platform/cp437.h"
#include "system/cdlink/cd_letters.h"
#include "system/dialogue/dialogue.h"

using namespace pc::literals;

CdStatusRecord CdStatus;
CdPlayTimeRecord CdPlayTime;
TrackTableRecord TrackTable;

namespace {

constexpr uint8_t kCr = 0x0D;

// Shared by all reads, so the noise note appears once until CdLinkReset.
bool noiseReported = false;

// The byte at column `column` (counted from 1), or 0 past the line's end.
uint8_t Column(const std::string& line, size_t column) {
  // Column must be at least 1, since 0 would index before the line. The 0 given past the end
  // matches no status letter, so a short line leaves its flags false.
  return column <= line.size() ? static_cast<uint8_t>(line[column - 1]) : 0;
}

// Up to three characters from `column` on: fewer, or none, near the end.
std::string_view Field(const std::string& line, size_t column) {
  // The closing CR counts as a character: in a line of 10, column 9 yields one character and the
  // CR.
  const std::string_view all(line);
  if (column > all.size()) return {};
  return all.substr(column - 1, 3);
}

void ReadOrFail(std::string& line, std::string_view message) {
  if (!CdReadLine(line)) FatalError(message);
}

void Echo(const std::string& line) {
  pc::ConWrite(line);
  pc::ConLineEnd();
}

}  // namespace

// The line settings are programmed before PortActivate lets received bytes into the ring.
void CdOpenLink() {
  PortOpen(kCdPort, kCdBaud, 0, 8, 1);
  PortActivate(kCdPort, kCdRingSize, false);
}

bool CdReadLine(std::string& line) {
  line.clear();
  uint32_t silence = 0;
  uint32_t polls = 0;
  uint32_t bytes = 0;
  uint8_t current = 0;
  // On a network line the limits grow by its round trip and by two resends
  // of a lost segment, in polls.
  const uint32_t rttPolls = (std::min<uint32_t>(pc::LineRoundTripMs(kCdPort), 30000) +
                             2 * std::min<uint32_t>(pc::LineRetransmitMs(kCdPort), 3000)) /
                            kCdPollDelayMs;
  // With a 100 ms round trip and a 200 ms retransmission time, (100 + 400) / 5 adds 100 polls:
  // 2100 in a row, 6100 in all.
  const uint32_t silenceLimit = kCdSilenceLimit + rttPolls, pollLimit = kCdLinePollLimit + rttPolls;
  do {
    current = 0;
    uint8_t b;
    if (PortReadByte(kCdPort, b)) {
      current = b;
      // Bytes past the limit are dropped but still read up to the CR, so the tail of a 300-byte
      // line does not become the next line.
      if (line.size() < kCdMaxLine) line.push_back(static_cast<char>(b));
      silence = 0;
      ++bytes;
    } else {
      pc::Delay(kCdPollDelayMs);
      // A byte resets silence but not polls; that is how a trickle, never silent for long, still
      // meets a limit.
      ++silence;
      ++polls;
    }
  } while (current != kCr && silence <= silenceLimit && polls < pollLimit && bytes < kCdLineByteLimit);
  if (current != kCr) {
    // Plain silence gets no note here, because the caller's own message reports it.
    if (silence <= silenceLimit && !noiseReported) {
      pc::LineNote(bytes >= kCdLineByteLimit ? "COM2: no line end in 1024 bytes (noise?)"
                                             : "COM2: no line end in 30 s, the bytes only trickle (noise?)");
      noiseReported = true;
    }
    return false;
  }
  // A line cut at 255 characters still ends with CR.
  line.back() = static_cast<char>(kCr);
  return true;
}

void CdSimpleCommand(char letter, std::string_view message) {
  PortSendByte(kCdPort, static_cast<uint8_t>(letter));
  std::string line;
  ReadOrFail(line, message);
  Echo(line);
}

// All four flags are rewritten from one line: O, I, A and P in columns 7 to 10 set every one of
// them.
void CdQueryStatus() {
  PortSendByte(kCdPort, LetterOf(CdCommandId::QueryStatus));
  std::string line;
  ReadOrFail(line, "Keine Antwort Statusabfrage"_cp);
  CdStatus.CdInserted = Column(line, 8) == 'I';
  CdStatus.DoorOpen = Column(line, 7) == 'O';
  CdStatus.AudioCd = Column(line, 9) == 'A';
  CdStatus.Playing = Column(line, 10) == 'P';
}

void CdOpenTray() { CdSimpleCommand(LetterOf(CdCommandId::OpenTray), "Keine Antwort öffnen"_cp); }
void CdCloseTray() { CdSimpleCommand(LetterOf(CdCommandId::CloseTray), "Keine Antwort schliessen"_cp); }
void CdPlay() { CdSimpleCommand(LetterOf(CdCommandId::Play), "Keine Antwort abspielen"_cp); }
void CdStop() { CdSimpleCommand(LetterOf(CdCommandId::Stop), "Keine Antwort Stop"_cp); }
void CdSkipForward() { CdSimpleCommand(LetterOf(CdCommandId::SkipForward), "Keine Antwort Skip +"_cp); }
void CdSkipBack() { CdSimpleCommand(LetterOf(CdCommandId::SkipBack), "Keine Antwort Skip -"_cp); }

void CdGetTime() {
  constexpr std::string_view kMessage = "Keine Antwort Get Time"_cp;
  PortSendByte(kCdPort, LetterOf(CdCommandId::GetTime));
  std::string line;
  for (int n = 1; n <= 5; ++n) {
    ReadOrFail(line, kMessage);
    Echo(line);
    switch (n) {
      case 2: CdPlayTime.CurrentTrack = ParseField(Field(line, 9)); break;
      case 3: CdPlayTime.CurrentIndex = ParseField(Field(line, 9)); break;
      case 4: CdPlayTime.Minutes = ParseField(Field(line, 7)); break;
      case 5: CdPlayTime.Seconds = ParseField(Field(line, 7)); break;
      default: break;
    }
  }
}

void CdGetTracks() {
  constexpr std::string_view kMessage = "Keine Antwort Get Info"_cp;
  PortSendByte(kCdPort, LetterOf(CdCommandId::GetTracks));
  std::string line;
  for (int n = 1; n <= 2; ++n) {
    ReadOrFail(line, kMessage);
    Echo(line);
  }
  // A list without a usable row therefore leaves a count of 1. Entries are not cleared, so those
  // the new list does not name keep what an earlier list put there.
  TrackTable.TrackCount = 1;
  for (;;) {
    ReadOrFail(line, kMessage);
    // The end mark is looked for before the row is parsed, anywhere in the line.
    if (line.find("Ende") != std::string::npos) break;
    const uint8_t track = ParseField(Field(line, 1));
    // The table has no entry for such a track: the line is passed over.
    if (track < 1 || track > kMaxTracks) continue;
    TrackTable.TrackCount = track;
    TrackEntry& e = TrackTable.Entry[track];
    e.TrackNumber = track;
    e.TrackMinutes = ParseField(Field(line, 5));
    e.TrackSeconds = ParseField(Field(line, 9));
  }
}

void CdLinkReset() {
  noiseReported = false;
  CdStatus = CdStatusRecord{};
  CdPlayTime = CdPlayTimeRecord{};
  TrackTable = TrackTableRecord{};
}
