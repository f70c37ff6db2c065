#pragma once
// The register map of the PC's serial chip (8250/16450/16550A): offsets from
// the port's base and the bits of each register. The chip model, the drivers
// and the tests all take the names from here. No dependencies beyond
// <cstdint>, so the system's drivers may include it.
#include <cstdint>

namespace pc::uart {

// Register offsets from the base port.
inline constexpr uint8_t RBR = 0;  // read, DLAB = 0
inline constexpr uint8_t THR = 0;  // write, DLAB = 0
inline constexpr uint8_t DLL = 0;  // DLAB = 1
inline constexpr uint8_t IER = 1;  // DLAB = 0
inline constexpr uint8_t DLM = 1;  // DLAB = 1
inline constexpr uint8_t IIR = 2;  // read
inline constexpr uint8_t FCR = 2;  // write
inline constexpr uint8_t LCR = 3;
inline constexpr uint8_t MCR = 4;
inline constexpr uint8_t LSR = 5;
inline constexpr uint8_t MSR = 6;
inline constexpr uint8_t SCR = 7;
inline constexpr uint8_t kRegisterCount = 8;

// The divisor latch divides this (1.8432 MHz / 16) down to the baud rate.
inline constexpr uint32_t kDivisorClock = 115200;

inline constexpr uint8_t IER_NONE = 0x00;
inline constexpr uint8_t IER_ERBFI = 0x01;  // received data available
inline constexpr uint8_t IER_ETBEI = 0x02;  // transmitter holding register empty
inline constexpr uint8_t IER_ELSI = 0x04;   // receiver line status
inline constexpr uint8_t IER_EDSSI = 0x08;  // modem status
inline constexpr uint8_t IER_MASK = 0x0F;

inline constexpr uint8_t IIR_NO_INT = 0x01;
inline constexpr uint8_t IIR_ID_MASK = 0x0E;
inline constexpr uint8_t IIR_MODEM = 0x00;
inline constexpr uint8_t IIR_THRE = 0x02;
inline constexpr uint8_t IIR_RX_DATA = 0x04;  // also set in IIR_TIMEOUT
inline constexpr uint8_t IIR_LINE_STATUS = 0x06;
inline constexpr uint8_t IIR_TIMEOUT = 0x0C;
inline constexpr uint8_t IIR_FIFO_ON = 0xC0;
inline constexpr uint8_t IIR_FIFO_WORKING = 0x40;  // bit 6: set only on a 16550A with FIFO on

inline constexpr uint8_t FCR_OFF = 0x00;
inline constexpr uint8_t FCR_ENABLE = 0x01;
inline constexpr uint8_t FCR_CLEAR_RX = 0x02;
inline constexpr uint8_t FCR_CLEAR_TX = 0x04;
inline constexpr uint8_t FCR_DMA_MODE = 0x08;  // RXRDY/TXRDY pins, not wired on a PC
inline constexpr uint8_t FCR_TRIGGER_MASK = 0xC0;
inline constexpr int FCR_TRIGGER_SHIFT = 6;
inline constexpr uint8_t FCR_TRIGGER_1 = 0x00;
inline constexpr uint8_t FCR_TRIGGER_4 = 0x40;
inline constexpr uint8_t FCR_TRIGGER_8 = 0x80;
inline constexpr uint8_t FCR_TRIGGER_14 = 0xC0;

inline constexpr uint8_t LCR_WLS_MASK = 0x03;  // data bits - 5
inline constexpr uint8_t LCR_STB = 0x04;       // 2 stop bits (1.5 with 5 data bits)
inline constexpr int LCR_STB_SHIFT = 2;
inline constexpr uint8_t LCR_PEN = 0x08;    // parity enable
inline constexpr uint8_t LCR_EPS = 0x10;    // even parity
inline constexpr uint8_t LCR_STICK = 0x20;  // stick parity: mark (EPS=0) or space (EPS=1)
// PEN, EPS and STICK together: the 3-bit parity field.
inline constexpr int LCR_PARITY_SHIFT = 3;
inline constexpr uint8_t LCR_BREAK = 0x40;
inline constexpr uint8_t LCR_DLAB = 0x80;

inline constexpr uint8_t MCR_DTR = 0x01;
inline constexpr uint8_t MCR_RTS = 0x02;
inline constexpr uint8_t MCR_OUT1 = 0x04;
inline constexpr uint8_t MCR_OUT2 = 0x08;  // on a PC: gates the IRQ to the PIC
inline constexpr uint8_t MCR_LOOP = 0x10;
inline constexpr uint8_t MCR_MASK = 0x1F;

inline constexpr uint8_t LSR_DR = 0x01;
inline constexpr uint8_t LSR_OE = 0x02;
inline constexpr uint8_t LSR_PE = 0x04;
inline constexpr uint8_t LSR_FE = 0x08;
inline constexpr uint8_t LSR_BI = 0x10;
inline constexpr uint8_t LSR_THRE = 0x20;
inline constexpr uint8_t LSR_TEMT = 0x40;
inline constexpr uint8_t LSR_RX_FIFO_ERROR = 0x80;
inline constexpr uint8_t LSR_ERROR_BITS = LSR_OE | LSR_PE | LSR_FE | LSR_BI;

inline constexpr uint8_t MSR_DCTS = 0x01;
inline constexpr uint8_t MSR_DDSR = 0x02;
inline constexpr uint8_t MSR_TERI = 0x04;
inline constexpr uint8_t MSR_DDCD = 0x08;
inline constexpr uint8_t MSR_CTS = 0x10;
inline constexpr uint8_t MSR_DSR = 0x20;
inline constexpr uint8_t MSR_RI = 0x40;
inline constexpr uint8_t MSR_DCD = 0x80;
inline constexpr uint8_t MSR_DELTAS = 0x0F;

}  // namespace pc::uart
