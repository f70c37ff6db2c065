#pragma once
// The system's picture of the 4x40 display and the refresh that sends only
// what changed.
//
// Both tables are indexed [column][row], column 0..40 outer, row 0..4 inner.
// Text lands only in rows 0..3, columns 0..38; column 39, column 40 and row 4
// always hold spaces.
#include <cstdint>
#include <string_view>

constexpr int kShadowColumns = 41;
constexpr int kShadowRows = 5;
// The first column that never takes text.
constexpr uint8_t kShadowTextColumns = 39;
constexpr uint8_t kDisplayLastRow = 3;

struct DisplayShadowRecord {
  char WantedText[kShadowColumns][kShadowRows];
  char SentText[kShadowColumns][kShadowRows];
};

extern DisplayShadowRecord DisplayShadow;

// HD44780 instruction bytes.
constexpr uint8_t kDisplayInstrClear = 0x01;
constexpr uint8_t kDisplayInstrOn = 0x0C;
constexpr uint8_t kDisplayInstrCursorOn = 0x02;
constexpr uint8_t kDisplayInstrBlinkOn = 0x01;
constexpr uint8_t kDisplayInstrSetAddress = 0x80;
constexpr uint8_t kDisplaySecondLineOffset = 0x40;

// Controller 0 serves rows 0 and 1, controller 1 every higher row.
uint8_t DisplayControllerOfRow(uint8_t row);
// True when the set-address instruction for this column and row fits in a
// byte (columns up to 127 on rows 0, 2 and above 3, up to 63 on rows 1 and 3).
bool DisplayColumnFits(uint8_t column, uint8_t row);

// Places text into WantedText (row above 3 means row 3); sends nothing.
void DisplayPut(uint8_t column, uint8_t row, std::string_view text);
// Sends every changed run of every row, then takes WantedText as sent.
void DisplayRefresh();
// Positions the cursor. Sends nothing and returns false for a column whose
// instruction would not fit in a byte.
bool DisplayGotoXY(uint8_t column, uint8_t row);
void DisplayClear();
void DisplayCursorMode(uint8_t controller, bool cursorOn, bool blink);
void DisplayStart();

// Both tables back to spaces, nothing sent (tests).
void DisplayShadowReset();
