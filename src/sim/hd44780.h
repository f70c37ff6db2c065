#pragma once
// One HD44780-style character display controller as the display module drives
// it: DDRAM, CGRAM, the address counter and the instruction set. Reading
// (busy flag, RAM reads) is left out: the module never reads its controllers.
#include <array>
#include <cstdint>
#include <string>

#include "platform/time/time.h"

namespace sim {

class Hd44780 {
 public:
  // Instruction codes: the highest set bit selects the instruction.
  static constexpr uint8_t INSTR_CLEAR = 0x01;
  static constexpr uint8_t INSTR_HOME = 0x02;
  static constexpr uint8_t INSTR_ENTRY_MODE = 0x04;
  static constexpr uint8_t INSTR_DISPLAY_CONTROL = 0x08;
  static constexpr uint8_t INSTR_SHIFT = 0x10;
  static constexpr uint8_t INSTR_FUNCTION_SET = 0x20;
  static constexpr uint8_t INSTR_SET_CGRAM = 0x40;
  static constexpr uint8_t INSTR_SET_DDRAM = 0x80;

  // Entry mode bits.
  static constexpr uint8_t ENTRY_INCREMENT = 0x02;  // I/D
  static constexpr uint8_t ENTRY_SHIFT = 0x01;      // S: shift the display on each write
  // Display on/off control bits.
  static constexpr uint8_t CONTROL_DISPLAY = 0x04;
  static constexpr uint8_t CONTROL_CURSOR = 0x02;
  static constexpr uint8_t CONTROL_BLINK = 0x01;
  // Cursor/display shift bits.
  static constexpr uint8_t SHIFT_DISPLAY = 0x08;  // S/C: display, not cursor
  static constexpr uint8_t SHIFT_RIGHT = 0x04;    // R/L
  // Function set bits.
  static constexpr uint8_t FUNCTION_8BIT = 0x10;   // DL
  static constexpr uint8_t FUNCTION_2LINE = 0x08;  // N
  static constexpr uint8_t FUNCTION_5X10 = 0x04;   // F

  static constexpr uint8_t kLineLength = 40;     // characters per line in 2-line mode
  static constexpr uint8_t kLine2Start = 0x40;   // DDRAM address of line 2
  static constexpr uint8_t kOneLineLength = 80;  // DDRAM in 1-line mode: 0x00-0x4F
  static constexpr uint8_t kCgramSize = 64;

  static constexpr pc::Time kClearTime = pc::Microseconds(1520);  // clear and return home
  static constexpr pc::Time kCommandTime = pc::Microseconds(37);  // every other instruction, data write

  Hd44780() { reset(); }

  // The display module's own start-up of the controller: 8-bit, 2 lines,
  // display on with cursor and blink off, increment without shift, cleared.
  // (The bare chip wakes up in 1-line mode with the display off; the module's
  // firmware initialises it before the PC can talk to it.)
  void reset();

  // How long the controller is busy with an instruction byte.
  static pc::Time executionTime(uint8_t byte);
  // Carries out one instruction byte; returns its execution time.
  pc::Time instruction(uint8_t byte);
  // Writes one character (or CGRAM row) at the address counter; returns its execution time.
  pc::Time writeData(uint8_t byte);

  // The address counter: a DDRAM address, or a CGRAM address after Set CGRAM address.
  uint8_t addressCounter() const { return ac_; }
  bool addressingCgram() const { return cgramMode_; }
  // DDRAM content at a DDRAM address of the current line mode (folded like Set DDRAM address).
  uint8_t ddram(uint8_t address) const;
  uint8_t cgram(uint8_t address) const { return cgram_[address % kCgramSize]; }

  bool displayOn() const { return control_ & CONTROL_DISPLAY; }
  bool cursorOn() const { return control_ & CONTROL_CURSOR; }
  bool blinkOn() const { return control_ & CONTROL_BLINK; }
  bool increment() const { return entry_ & ENTRY_INCREMENT; }
  bool shiftOnWrite() const { return entry_ & ENTRY_SHIFT; }
  bool twoLines() const { return function_ & FUNCTION_2LINE; }
  // How many places the display is shifted left (negative: right), modulo the line length.
  int displayShift() const;

  // The 40 characters of line 0 or 1 as the panel shows them: the line's DDRAM
  // through the display shift, all spaces while the display is off and for
  // line 1 in 1-line mode.
  std::string visibleLine(int line) const;
  // The 40 DDRAM bytes of line 0 or 1 in 2-line mode, unshifted, whatever the display shows.
  std::string ddramLine(int line) const;

 private:
  // Index into ddram_ for a valid DDRAM address of the current mode.
  int cell(uint8_t address) const;
  // A DDRAM address that lies outside the current mode's lines is folded
  // the way the counter folds at a line's end (past line 1 to line 2, past
  // line 2 to 0x00). The data sheet leaves such addresses undefined.
  uint8_t foldAddress(uint8_t address) const;
  uint8_t stepAddress(uint8_t address, bool up) const;
  void shiftDisplay(bool left);

  std::array<uint8_t, 80> ddram_{};
  std::array<uint8_t, kCgramSize> cgram_{};
  uint8_t ac_ = 0;
  bool cgramMode_ = false;
  uint8_t entry_ = 0;
  uint8_t control_ = 0;
  uint8_t function_ = 0;
  int shift_ = 0;  // display shift, places to the left
};

}  // namespace sim
