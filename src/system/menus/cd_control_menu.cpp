/*
 * Runs the CD drive's service menu, where a key either calls a drive command directly or opens one
 * of the local displays. Those displays first issue their query and then print the shared record
 * it fills: CdStatus, CdPlayTime or TrackTable. After an action MenuLoop draws the menu again,
 * until ESC returns to the caller.
 */
#include "system/menus/cd_control_menu.h"

#include <string>

#include "platform/api.h"
#include "platform/cp437.h"
#include "system/cdlink/cd_protocol.h"
#include "system/dialogue/dialogue.h"

using namespace pc::literals;

namespace {

void ShowBool(std::string_view label, bool value) {
  pc::ConWrite(label);
  pc::ConWriteBool(value);
  pc::ConLineEnd();
}

void ShowNumber(std::string_view label, int64_t value) {
  pc::ConWrite(label);
  pc::ConWriteNumber(value);
  pc::ConLineEnd();
}

void ShowStatus() {
  // The query has to come first, since the lines below only read CdStatus and would otherwise show
  // the state of an earlier query.
  CdQueryStatus();
  ShowBool("Tür offen : "_cp, CdStatus.DoorOpen);
  ShowBool("CD eingelegt : "_cp, CdStatus.CdInserted);
  ShowBool("Typ Audio : "_cp, CdStatus.AudioCd);
  ShowBool("CD läuft : "_cp, CdStatus.Playing);
}

void ShowPlayTime() {
  // As with the status, CdPlayTime is refreshed before any of its fields is printed.
  CdGetTime();
  ShowNumber("Aktueller Track : "_cp, CdPlayTime.CurrentTrack);
  ShowNumber("Aktueller Index : "_cp, CdPlayTime.CurrentIndex);
  ShowNumber("Minuten : "_cp, CdPlayTime.Minutes);
  ShowNumber("Sekunden : "_cp, CdPlayTime.Seconds);
}

// Entries 1 to TrackCount, whether or not the latest list named each of them.
void ShowTracks() {
  CdGetTracks();
  ShowLine("Titel : Laufzeit"_cp);
  // Entries are counted from 1. The second condition stops at kMaxTracks even if TrackCount is
  // larger; a count of 0 leaves just the heading line.
  for (int n = 1; n <= TrackTable.TrackCount && n <= kMaxTracks; ++n) {
    const TrackEntry& e = TrackTable.Entry[n];
    pc::ConWriteNumber(e.TrackNumber);
    pc::ConWrite(" ");
    pc::ConWriteNumber(e.TrackMinutes);
    pc::ConWrite(":");
    pc::ConWriteNumber(e.TrackSeconds);
    pc::ConLineEnd();
  }
}

}  // namespace

void CdControlMenu() {
  MenuLoop([] { return std::string("Cd-Steuerung "_cp); },
           {
               {'1', "1. Schublade öffnen"_cp, true, true, CdOpenTray},
               {'2', "2. Schublade schliessen"_cp, true, true, CdCloseTray},
               {'3', "3. Laufwerkstatus"_cp, true, true, ShowStatus},
               {'4', "4. CD starten"_cp, true, true, CdPlay},
               {'5', "5. CD stoppen"_cp, true, true, CdStop},
               {'6', "6. Skip +"_cp, true, true, CdSkipForward},
               {'7', "7. Skip -"_cp, true, true, CdSkipBack},
               {'8', "8. Laufzeitinfo"_cp, true, true, ShowPlayTime},
               {'9', "9. Tracksinfo"_cp, true, true, ShowTracks},
           });
}
