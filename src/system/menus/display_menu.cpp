/*
 * Service menu that drives the display in two ways. Light, character output and raw commands go
 * directly to the module and report the result they return. Filling the memory goes through the
 * wanted and sent tables of the display code, and clearing resets those tables too. Typed
 * positions are limited before use so that the set-address instruction stays within one byte.
 */
#include "system/menus/display_menu.h"

#include <string>

#include "platform/cp437.h"
#include "system/bus/commands.h"
#include "system/dialogue/dialogue.h"
#include "system/display/display.h"

using namespace pc::literals;

namespace {

uint8_t PromptByte(std::string_view prompt, PromptMode mode) {
  return static_cast<uint8_t>(PromptNumber(prompt, mode, 0, 255));
}

// The largest column whose set-address instruction still fits a byte on this row.
int64_t LastFittingColumn(uint8_t row) {
  // Searches downwards, so the first column that fits is the largest. Row 0 gives 127 (0x80 + 127
  // = 0xFF), row 1 gives 63 because the second line adds 0x40.
  int column = 255;
  while (column > 0 && !DisplayColumnFits(static_cast<uint8_t>(column), row)) --column;
  return column;
}

// Row first, then a column the row can address: a larger one would turn the
// set-address instruction into some other instruction.
void PromptPosition(uint8_t& row, uint8_t& column) {
  row = PromptByte("Zeile (0..3) : "_cp, PromptMode::Discard);
  // The upper limit depends on the row just read, and may lie above the 39 named in the prompt:
  // 127 is accepted for row 0, 63 for row 1.
  column = static_cast<uint8_t>(PromptNumber("Spalte (0..39) : "_cp, PromptMode::Discard, 0, LastFittingColumn(row)));
}

void ShowDisplayResult(bool ok, std::string_view success) { ShowLine(ok ? success : "Displayfehler"_cp); }

}  // namespace

void DisplayMenu() {
  MenuLoop([] { return std::string("Displaymenü"_cp); },
           {
               {'1', "1. Licht ein"_cp, true, true, [] { ShowDisplayResult(DisplayLight(1), "Display Licht ein"_cp); }},
               {'2', "2. Licht aus"_cp, true, true, [] { ShowDisplayResult(DisplayLight(0), "Display Licht aus"_cp); }},
               {'3', "3. Zeichen ausgeben"_cp, true, true,
                [] {
                  const uint8_t controller = PromptByte("Zeile (0/1) : "_cp, PromptMode::Discard);
                  const std::string text = PromptText("Zeichenkette : "_cp);
                  // This text bypasses the tables, so a later refresh does not know about it and
                  // compares only with what it sent itself.
                  ShowDisplayResult(DisplayText(controller, text), "Display angesteuert"_cp);
                }},
               {'4', "4. Kommando ausgeben"_cp, true, true,
                [] {
                  // Controller and instruction may come on one line.
                  const uint8_t controller = PromptByte("Zeile (0/1) : "_cp, PromptMode::Keep);
                  // With "1 12" typed at the first prompt, 1 becomes the controller and the
                  // pending 12 answers this prompt without further typing.
                  const uint8_t instruction = PromptByte("Kommando : "_cp, PromptMode::Keep);
                  ShowDisplayResult(DisplayCommand(controller, instruction), "Display angesteuert"_cp);
                }},
               {'5', "5. Speicher füllen/anzeigen"_cp, true, true,
                [] {
                  uint8_t row = 0, column = 0;
                  PromptPosition(row, column);
                  const std::string text = PromptText("Text : "_cp);
                  // DisplayPut only stores the text; the refresh after it sends the characters
                  // that differ. A row above 3 is treated as row 3, and text from column 39 on is
                  // not stored.
                  DisplayPut(column, row, text);
                  DisplayRefresh();
                }},
               {'6', "6. Display löschen"_cp, true, true,
                [] {
                  DisplayClear();
                  ShowLine("Display gelöscht"_cp);
                }},
               {'7', "7. Cursor ein/aus"_cp, true, true,
                [] {
                  const uint8_t controller = PromptByte("Zeile (0/1) : "_cp, PromptMode::Discard);
                  const uint8_t cursor = PromptByte("Cursor an (0/1) : "_cp, PromptMode::Discard);
                  const uint8_t blink = PromptByte("Blinken an (0/1) : "_cp, PromptMode::Discard);
                  // Any value other than 0 counts as on, not only 1.
                  DisplayCursorMode(controller, cursor != 0, blink != 0);
                  ShowLine("Cursor gesetzt"_cp);
                }},
               {'8', "8. Cursor setzen"_cp, true, true,
                [] {
                  uint8_t row = 0, column = 0;
                  PromptPosition(row, column);
                  DisplayGotoXY(column, row);
                  ShowLine("Cursor gesetzt"_cp);
                }},
           });
}
