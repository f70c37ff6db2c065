#pragma once
// A PC serial port: an NS16550A-compatible UART (or, per port, a plain 8250
// without FIFO) with the PC's wiring of its interrupt output.
//
// Timing follows the wire: a character takes LineFormat::charTime() from the
// moment it enters the transmit shift register until its stop bit has left,
// and that is when the line backend's transmit() is called and TEMT rises.
// THR moves into an idle shift register at once, so THRE rises again right
// after a write to an idle transmitter.
//
// Departures from the data sheet, on purpose:
// - After reset() the divisor is 12 and LCR 0x03 (9600 8N1, as a BIOS
//   leaves the port), not undefined and 0x00.
// - The "8250" has the scratch register of the 8250A/16450 that PCs carried.
// - Break, and writes to LSR/MSR (factory test), are not modelled: reported.
// - The line backend hears of a new divisor or format when the divisor latch
//   is closed (an LCR write with DLAB clear), so it never sees a half-written
//   divisor; format() always gives the chip's current setting.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/com_ports.h"
#include "platform/lines/line.h"
#include "platform/time/clock.h"
#include "platform/time/time.h"
#include "platform/uart_regs.h"

namespace pc {

class PicPair;

class Uart16550 : public LineEndpoint, public Device {
 public:
  // Registers and bits: platform/uart_regs.h.
  static constexpr size_t kFifoSize = 16;
  // Receiver FIFO time-out: this many character times without activity.
  static constexpr int kTimeoutChars = 4;

  // Configuration: fixed when the PC is wired, kept across reset().
  struct Config {
    uint16_t basePort = Com(1).base;
    bool hasFifo = true;  // false: a plain 8250, FCR writes go nowhere
  };
  // The chip's interrupt output as the PC wires it (already gated by OUT2),
  // called only when the level changes.
  using IrqLine = std::function<void(bool level)>;

  Uart16550(Clock& clock, const Config& config, IrqLine irq);
  // Wired straight to one PIC input.
  Uart16550(Clock& clock, const Config& config, PicPair& pic, int irq);
  ~Uart16550() override;
  Uart16550(const Uart16550&) = delete;
  Uart16550& operator=(const Uart16550&) = delete;

  // Power-on state: IER 0, IIR 0x01, FIFO off, LCR 0x03, divisor 12, MCR 0,
  // LSR 0x60 (transmitter empty), MSR deltas 0, SCR 0, both FIFOs empty.
  // Configuration, the line backend and the far end's modem inputs remain.
  void reset();

  // Register access by offset (0..7), with the chip's side effects.
  uint8_t read(uint8_t offset);
  void write(uint8_t offset, uint8_t value);

  // Connects the far end; calls backend->attach(this) and tells it the format.
  void attachLine(LineBackend* backend);
  LineBackend* line() const { return backend_; }
  // Tells `tap` (null: nobody) what crosses the line from now on, starting
  // with the format and modem lines as they are.
  void setTap(LineTap* tap);
  // The same, but only `joined` is told the format and modem lines: `tap`
  // hands on to it and to those that were told already.
  void widenTap(LineTap* tap, LineTap& joined);

  // LineEndpoint
  void receive(uint8_t byte, const LineFormat& format) override;
  void setModemInputs(bool cts, bool dsr, bool ri, bool dcd) override;
  std::optional<bool> sending() const override { return tsrBusy_; }
  void lineGone(const std::string& why) override;
  void lineBack(const std::string& what) override;

  // Device
  Time nextEventTime() const override;
  void runEvent(Time now) override;

  // Inspection, without side effects.
  const Config& config() const { return config_; }
  uint16_t basePort() const { return config_.basePort; }
  bool hasFifo() const { return config_.hasFifo; }
  bool fifoEnabled() const { return fifoOn_; }
  LineFormat format() const;
  uint16_t divisor() const { return divisor_; }
  uint8_t iir() const;
  uint8_t lcr() const { return lcr_; }
  uint8_t mcr() const { return mcr_; }
  uint8_t lsr() const;
  uint8_t msr() const;
  int rxTrigger() const { return rxTrigger_; }
  size_t rxCount() const { return rx_.size(); }
  size_t txCount() const { return tx_.size(); }  // waiting in THR / the TX FIFO
  bool shifting() const { return tsrBusy_; }     // a character is on the wire
  bool irqOutput() const { return irqOut_; }     // the level the PIC sees
  uint32_t rxOverruns() const { return rxOverruns_; }
  uint32_t framingErrors() const { return framingErrors_; }
  // Register accesses the model does not handle (also reported on stderr in
  // debug builds).
  uint32_t unhandledAccesses() const { return unhandled_; }

 private:
  struct RxChar {
    uint8_t byte;
    bool framingError;
  };
  // A fixed ring; capacity 1 while the FIFO is off (RBR / THR alone).
  template <typename T>
  class Fifo {
   public:
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const T& front() const { return slots_[head_]; }
    T& back() { return slots_[(head_ + count_ - 1) % kFifoSize]; }
    void push(const T& v) { slots_[(head_ + count_++) % kFifoSize] = v; }
    T pop() {
      T v = slots_[head_];
      head_ = (head_ + 1) % kFifoSize;
      --count_;
      return v;
    }
    void clear() { head_ = count_ = 0; }
    template <typename F>
    bool any(F pred) const {
      for (size_t i = 0; i < count_; ++i)
        if (pred(slots_[(head_ + i) % kFifoSize])) return true;
      return false;
    }

   private:
    std::array<T, kFifoSize> slots_{};
    size_t head_ = 0;
    size_t count_ = 0;
  };

  size_t capacity() const { return fifoOn_ ? kFifoSize : 1; }
  bool loopback() const { return mcr_ & uart::MCR_LOOP; }
  uint8_t pendingInterrupt() const;  // IIR id bits, or IIR_NO_INT
  void updateInterrupt();
  void rxPush(uint8_t byte, bool framingError, Time now);
  void rxTopChanged();
  void startTransmit(Time at);
  void finishTransmit();
  void holdingEmptied();
  void writeFcr(uint8_t value);
  void writeMcr(uint8_t value);
  void updateModemInputs();
  void updateModemOutputs();
  void reportFormat();
  enum class Unhandled : uint8_t { Break, LsrWrite, MsrWrite, IerHighBits, McrHighBits, TxFifoFull, ThrOverwrite };
  void unhandled(Unhandled kind, const char* what);

  // Configuration and wiring.
  Clock& clock_;
  Config config_;
  IrqLine irq_;
  LineBackend* backend_ = nullptr;
  LineTap* tap_ = nullptr;

  // Registers.
  uint8_t ier_ = 0;
  uint8_t lcr_ = 0;
  uint8_t mcr_ = 0;
  uint8_t scr_ = 0;
  uint16_t divisor_ = 0;
  bool fifoOn_ = false;
  int rxTrigger_ = 1;
  uint8_t lsrErrors_ = 0;  // OE PE FE BI, cleared by reading LSR
  uint8_t msrDeltas_ = 0;  // cleared by reading MSR
  uint8_t modemIn_ = 0;    // MSR_CTS.. as the chip sees them now

  // Receiver.
  Fifo<RxChar> rx_;
  Time rxActivity_ = 0;  // last character in or out of the RX FIFO
  uint8_t rbrLast_ = 0;  // what RBR reads when nothing is there
  bool timeoutPending_ = false;

  // Transmitter.
  Fifo<uint8_t> tx_;  // THR, or the TX FIFO
  bool tsrBusy_ = false;
  uint8_t tsrByte_ = 0;
  LineFormat tsrFormat_;
  Time tsrDone_ = kNever;
  bool threPending_ = false;  // the THRE interrupt, until IIR read or THR write

  // Outputs, and the modem lines and format the far end and the tap were told.
  bool irqOut_ = false;
  uint8_t farModem_ = 0;  // external inputs (MSR_CTS..); nothing asserted until the far end says
  bool toldDtr_ = false, toldRts_ = false;
  LineFormat toldFormat_;

  uint32_t rxOverruns_ = 0;
  uint32_t framingErrors_ = 0;
  uint32_t unhandled_ = 0;
  uint32_t reported_ = 0;  // Unhandled kinds already printed, one bit each
};

}  // namespace pc
