/*
 * Models the display controller as memory plus a few registers: instruction() decodes a byte and
 * changes the registers, writeData() stores at the address counter and steps it. The counter ac_
 * serves both memories, and cgramMode_ says which one it points into. DDRAM addresses have a gap
 * between the two lines, so they are folded into a valid range before cell() turns them into an
 * index. Shifting never moves stored characters; visibleLine() applies the shift when it reads.
 */
#include "sim/hd44780.h"

namespace sim {

void Hd44780::reset() {
  ddram_.fill(' ');
  cgram_.fill(0);
  ac_ = 0;
  cgramMode_ = false;
  entry_ = ENTRY_INCREMENT;
  control_ = CONTROL_DISPLAY;
  function_ = FUNCTION_8BIT | FUNCTION_2LINE;
  shift_ = 0;
}

int Hd44780::cell(uint8_t address) const {
  if (!twoLines()) return address;                                           // 0x00-0x4F
  if (address >= kLine2Start) return kLineLength + (address - kLine2Start);  // 0x40-0x67
  return address;                                                            // 0x00-0x27
}

uint8_t Hd44780::foldAddress(uint8_t address) const {
  // In 2-line mode 0x30 becomes 0x40 and 0x70 becomes 0x00; in 1-line mode 0x50 and above become
  // 0x00.
  address &= 0x7F;
  if (!twoLines()) return address < kOneLineLength ? address : 0x00;
  if (address < kLineLength) return address;
  if (address < kLine2Start) return kLine2Start;
  if (address < kLine2Start + kLineLength) return address;
  return 0x00;
}

uint8_t Hd44780::stepAddress(uint8_t address, bool up) const {
  // Stepping down adds the size less 1 instead of subtracting 1, so address 0 wraps to 63 without
  // going negative.
  if (cgramMode_) return static_cast<uint8_t>((address + (up ? 1 : kCgramSize - 1)) % kCgramSize);
  if (!twoLines()) return static_cast<uint8_t>((address + (up ? 1 : kOneLineLength - 1)) % kOneLineLength);
  // 2-line mode: 0x27 -> 0x40 and 0x67 -> 0x00 going up, the reverse going down.
  if (up) {
    if (address == kLineLength - 1) return kLine2Start;
    if (address == kLine2Start + kLineLength - 1) return 0x00;
    return static_cast<uint8_t>(address + 1);
  }
  if (address == 0x00) return kLine2Start + kLineLength - 1;
  if (address == kLine2Start) return kLineLength - 1;
  return static_cast<uint8_t>(address - 1);
}

// shift_ runs over 0..79 in either mode. As 80 is a multiple of 40, displayShift() can reduce it
// for 2-line mode: one step right from 0 gives 79, reported as 39.
void Hd44780::shiftDisplay(bool left) { shift_ = (shift_ + (left ? 1 : kOneLineLength - 1)) % kOneLineLength; }

int Hd44780::displayShift() const { return shift_ % (twoLines() ? kLineLength : kOneLineLength); }

pc::Time Hd44780::executionTime(uint8_t byte) {
  if (byte >= INSTR_ENTRY_MODE) return kCommandTime;
  return byte == 0 ? 0 : kClearTime;
}

pc::Time Hd44780::instruction(uint8_t byte) {
  // The tests run from the highest bit down, and the order matters: 0xC0 also has the CGRAM bit
  // set but means DDRAM address 0x40.
  if (byte & INSTR_SET_DDRAM) {
    cgramMode_ = false;
    ac_ = foldAddress(byte & 0x7F);
    return kCommandTime;
  }
  if (byte & INSTR_SET_CGRAM) {
    cgramMode_ = true;
    ac_ = byte & (kCgramSize - 1);
    return kCommandTime;
  }
  if (byte & INSTR_FUNCTION_SET) {
    // DL is kept but changes nothing: the module's firmware always hands the
    // controller whole bytes, in whichever interface mode it is.
    function_ = byte & (FUNCTION_8BIT | FUNCTION_2LINE | FUNCTION_5X10);
    // A mode change can leave the counter outside the new range: 0x67, valid with two lines, would
    // index cell 103 of 80 with one. A CGRAM address needs no folding, as each way back to DDRAM
    // sets the counter afresh.
    if (!cgramMode_) ac_ = foldAddress(ac_);
    return kCommandTime;
  }
  if (byte & INSTR_SHIFT) {
    if (byte & SHIFT_DISPLAY)
      shiftDisplay(!(byte & SHIFT_RIGHT));
    else
      ac_ = stepAddress(ac_, byte & SHIFT_RIGHT);
    return kCommandTime;
  }
  if (byte & INSTR_DISPLAY_CONTROL) {
    control_ = byte & (CONTROL_DISPLAY | CONTROL_CURSOR | CONTROL_BLINK);
    return kCommandTime;
  }
  if (byte & INSTR_ENTRY_MODE) {
    entry_ = byte & (ENTRY_INCREMENT | ENTRY_SHIFT);
    return kCommandTime;
  }
  if (byte & INSTR_HOME) {
    cgramMode_ = false;
    ac_ = 0;
    shift_ = 0;
    return kClearTime;
  }
  if (byte & INSTR_CLEAR) {
    ddram_.fill(' ');
    cgramMode_ = false;
    ac_ = 0;
    shift_ = 0;
    entry_ |= ENTRY_INCREMENT;  // the chip sets I/D on clear, S stays
    return kClearTime;
  }
  return 0;  // 0x00 is no instruction
}

pc::Time Hd44780::writeData(uint8_t byte) {
  if (cgramMode_) {
    cgram_[ac_] = byte;
    ac_ = stepAddress(ac_, increment());
    return kCommandTime;
  }
  ddram_[static_cast<size_t>(cell(ac_))] = byte;
  ac_ = stepAddress(ac_, increment());
  // Counter and display move together, so the next character lands in the same visible column.
  // CGRAM writes return before this and do not shift.
  if (shiftOnWrite()) shiftDisplay(increment());
  return kCommandTime;
}

uint8_t Hd44780::ddram(uint8_t address) const { return ddram_[static_cast<size_t>(cell(foldAddress(address)))]; }

std::string Hd44780::visibleLine(int line) const {
  std::string out(kLineLength, ' ');
  if (!displayOn()) return out;
  if (!twoLines()) {
    if (line != 0) return out;
    for (int c = 0; c < kLineLength; ++c) out[c] = static_cast<char>(ddram_[(c + shift_) % kOneLineLength]);
    return out;
  }
  const int base = line == 0 ? 0 : kLineLength;
  // Each line wraps within its own 40 cells: a shift of 39 shows cell 39 in column 0 and cell 0 in
  // column 1.
  for (int c = 0; c < kLineLength; ++c) out[c] = static_cast<char>(ddram_[base + (c + shift_) % kLineLength]);
  return out;
}

std::string Hd44780::ddramLine(int line) const {
  const int base = line == 0 ? 0 : kLineLength;
  std::string out(kLineLength, ' ');
  for (int c = 0; c < kLineLength; ++c) out[c] = static_cast<char>(ddram_[base + c]);
  return out;
}

}  // namespace sim
