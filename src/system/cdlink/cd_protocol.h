#pragma once
// The text protocol of the CD drive controller on COM2: one command letter
// out, CR-terminated lines back, read at fixed columns.
#include <cstdint>
#include <string>
#include <string_view>

#include "system/cdlink/serial_port.h"

constexpr ComPort kCdPort = 2;
constexpr int32_t kCdBaud = 38400;
constexpr uint16_t kCdRingSize = 1000;
constexpr size_t kCdMaxLine = 255;
constexpr uint32_t kCdPollDelayMs = 5;
constexpr uint16_t kCdSilenceLimit = 2000;  // a line is abandoned after one more empty poll
// A line is also abandoned after this many empty polls in all (30 s: a
// controller's answer may start 10 s late, and a 255-character line takes
// 70 ms at 38400 baud) or this many bytes without a CR (four longest lines):
// a line that never goes quiet, or trickles, is noise, not an answer.
constexpr uint32_t kCdLinePollLimit = 6000;
constexpr uint32_t kCdLineByteLimit = 1024;
constexpr int kMaxTracks = 100;

struct CdStatusRecord {
  bool CdInserted = false;
  bool DoorOpen = false;
  bool AudioCd = false;
  bool Playing = false;
};

struct CdPlayTimeRecord {
  uint8_t CurrentTrack = 0;
  uint8_t CurrentIndex = 0;
  uint8_t Minutes = 0;
  uint8_t Seconds = 0;
};

struct TrackEntry {
  uint8_t TrackNumber = 0;
  uint8_t TrackMinutes = 0;
  uint8_t TrackSeconds = 0;
};

struct TrackTableRecord {
  TrackEntry Entry[kMaxTracks + 1] = {};  // indexed 1..100 by track number; 0 unused
  uint8_t TrackCount = 0;                 // number of the last track line of the latest list
};

extern CdStatusRecord CdStatus;
extern CdPlayTimeRecord CdPlayTime;
extern TrackTableRecord TrackTable;

// COM2 at 38400 8N1, 1000-byte ring, no FIFO.
void CdOpenLink();

// One line, ended by CR (at most 255 characters, the last of them CR). False
// after more than 2000 empty 5 ms polls in a row, after 6000 empty polls in
// all or after 1024 bytes without a CR; the text is then unusable. The last
// two are said once on stderr.
bool CdReadLine(std::string& line);

// Sends the letter, reads one line and echoes it with a line end; no answer
// ends the program through FatalError with `message`.
void CdSimpleCommand(char letter, std::string_view message);

void CdQueryStatus();  // fills CdStatus, shows nothing
void CdOpenTray();
void CdCloseTray();
void CdPlay();
void CdStop();
void CdSkipForward();
void CdSkipBack();
void CdGetTime();    // shows five lines, fills CdPlayTime
void CdGetTracks();  // shows two lines, fills TrackTable

// Back to the initialised data of a fresh program (tests).
void CdLinkReset();
