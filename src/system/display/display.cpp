/*
 * Keeps a wanted and a sent picture of the display text and sends the difference. DisplayPut
 * changes only the wanted table; DisplayRefresh compares the two, sends each changed run as a
 * cursor position followed by text, and then makes them equal. DisplayClear blanks both tables
 * along with both controllers, while positioning and cursor mode go straight out without touching
 * the tables.
 */
#include "system/display/display.h"

#include "platform/api.h"
#include "platform/cp437.h"
#include "system/bus/commands.h"

using namespace pc::literals;

DisplayShadowRecord DisplayShadow = [] {
  DisplayShadowRecord r{};
  for (auto& column : r.WantedText)
    for (char& c : column) c = ' ';
  for (auto& column : r.SentText)
    for (char& c : column) c = ' ';
  return r;
}();

namespace {

void FillSpaces() {
  for (int col = 0; col < kShadowColumns; ++col)
    for (int row = 0; row < kShadowRows; ++row) {
      DisplayShadow.WantedText[col][row] = ' ';
      DisplayShadow.SentText[col][row] = ' ';
    }
}

// The result is wider than a byte so that DisplayColumnFits can see an overflow. Column 5 on row 1
// gives 0x80 + 5 + 0x40 = 0xC5; column 64 there gives 0x100, which does not fit.
unsigned SetAddressInstruction(uint8_t column, uint8_t row) {
  unsigned instruction = kDisplayInstrSetAddress + column;
  if (row == 1 || row == 3) instruction += kDisplaySecondLineOffset;
  return instruction;
}

}  // namespace

uint8_t DisplayControllerOfRow(uint8_t row) { return row <= 1 ? 0 : 1; }

bool DisplayColumnFits(uint8_t column, uint8_t row) { return SetAddressInstruction(column, row) <= 0xFF; }

void DisplayPut(uint8_t column, uint8_t row, std::string_view text) {
  if (row > kDisplayLastRow) row = kDisplayLastRow;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t col = column + i;
    // Characters beyond column 38 are dropped. Columns the text does not reach keep their old
    // content, so a shorter text does not erase a longer one.
    if (col < kShadowTextColumns) DisplayShadow.WantedText[col][row] = text[i];
  }
}

void DisplayRefresh() {
  for (uint8_t row = 0; row <= kDisplayLastRow; ++row) {
    pc::ConWrite("Zeile : "_cp);
    pc::ConWriteNumber(row);
    pc::ConLineEnd();

    // The tables hold a row's characters column by column, so a run is
    // gathered here before it goes out in one frame.
    char run[kShadowColumns];
    int runLength = 0;
    uint8_t runStart = 0;
    auto sendRun = [&] {
      if (runLength == 0) return;
      DisplayGotoXY(runStart, row);
      DisplayText(DisplayControllerOfRow(row), std::string_view(run, static_cast<std::size_t>(runLength)));
      runLength = 0;
    };
    // The loop runs on to column 39, which holds a space in both tables, so a run that reaches
    // column 38 is closed there. With "AXC" sent and "ABC" wanted, only "B" goes out, at column 1.
    for (uint8_t col = 0; col <= kShadowTextColumns; ++col) {
      if (DisplayShadow.WantedText[col][row] != DisplayShadow.SentText[col][row]) {
        if (runLength == 0) runStart = col;
        run[runLength++] = DisplayShadow.WantedText[col][row];
      } else {
        sendRun();
      }
    }
    sendRun();
  }
  for (int col = 0; col < kShadowColumns; ++col)
    for (int row = 0; row < kShadowRows; ++row) DisplayShadow.SentText[col][row] = DisplayShadow.WantedText[col][row];
}

bool DisplayGotoXY(uint8_t column, uint8_t row) {
  // A wrapped instruction byte would be some other instruction, not a position.
  if (!DisplayColumnFits(column, row)) return false;
  return DisplayCommand(DisplayControllerOfRow(row), static_cast<uint8_t>(SetAddressInstruction(column, row)));
}

void DisplayClear() {
  // SentText must be blanked as well, or the next refresh would skip characters it still believes
  // to be on the display.
  FillSpaces();
  DisplayCommand(0, kDisplayInstrClear);
  DisplayCommand(1, kDisplayInstrClear);
}

void DisplayCursorMode(uint8_t controller, bool cursorOn, bool blink) {
  uint8_t instruction = kDisplayInstrOn;
  if (cursorOn) instruction += kDisplayInstrCursorOn;
  if (blink) instruction += kDisplayInstrBlinkOn;
  DisplayCommand(controller, instruction);
}

void DisplayStart() {
  pc::ConWrite("Licht an..."_cp);
  DisplayLight(1);
  FillSpaces();
  pc::ConWrite("Display löschen..."_cp);
  DisplayClear();
}

void DisplayShadowReset() { FillSpaces(); }
