#include "platform/chips/uart16550.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/chips/pic8259.h"

namespace pc {

using namespace uart;

Uart16550::Uart16550(Clock& clock, const Config& config, IrqLine irq)
    : clock_(clock), config_(config), irq_(std::move(irq)) {
  reportsNextEventMoves();
  reset();
  clock_.attach(this);
}

Uart16550::Uart16550(Clock& clock, const Config& config, PicPair& pic, int irq)
    : Uart16550(clock, config, [&pic, irq](bool level) { pic.setIrq(irq, level); }) {}

Uart16550::~Uart16550() { clock_.detach(this); }

void Uart16550::reset() {
  ier_ = 0;
  lcr_ = LCR_WLS_MASK;  // 8N1
  mcr_ = 0;
  scr_ = 0;
  divisor_ = 12;  // 9600 baud
  fifoOn_ = false;
  rxTrigger_ = 1;
  lsrErrors_ = 0;
  rx_.clear();
  rxActivity_ = clock_.now();
  rbrLast_ = 0;
  timeoutPending_ = false;
  tx_.clear();
  tsrBusy_ = false;
  tsrDone_ = kNever;
  threPending_ = false;
  updateModemInputs();
  msrDeltas_ = 0;
  updateModemOutputs();
  reportFormat();
  updateInterrupt();
  nextEventMoved();
}

void Uart16550::attachLine(LineBackend* backend) {
  backend_ = backend;
  if (!backend_) return;
  backend_->attach(this);
  toldFormat_ = format();
  backend_->formatChanged(toldFormat_);
  // The far end starts out seeing DTR and RTS low; tell it only if they are not.
  if (toldDtr_ || toldRts_) backend_->setModemLines(toldDtr_, toldRts_);
}

void Uart16550::setTap(LineTap* tap) {
  tap_ = tap;
  if (!tap_) return;
  tap_->formatChanged(format(), clock_.now());
  tap_->modemLines(toldDtr_, toldRts_, clock_.now());
}

void Uart16550::widenTap(LineTap* tap, LineTap& joined) {
  tap_ = tap;
  joined.formatChanged(format(), clock_.now());
  joined.modemLines(toldDtr_, toldRts_, clock_.now());
}

void Uart16550::lineGone(const std::string& why) {
  if (tap_) tap_->gone(why, clock_.now());
}

void Uart16550::lineBack(const std::string& what) {
  if (tap_) tap_->back(what, clock_.now());
}

LineFormat Uart16550::format() const {
  LineFormat f;
  f.divisor = divisor_;
  f.dataBits = static_cast<uint8_t>(5 + (lcr_ & LCR_WLS_MASK));
  f.stopBits = (lcr_ & LCR_STB) ? 2 : 1;
  if (!(lcr_ & LCR_PEN))
    f.parity = Parity::None;
  else if (lcr_ & LCR_STICK)
    f.parity = (lcr_ & LCR_EPS) ? Parity::Space : Parity::Mark;
  else
    f.parity = (lcr_ & LCR_EPS) ? Parity::Even : Parity::Odd;
  return f;
}

// ---- Registers ----------------------------------------------------------

uint8_t Uart16550::pendingInterrupt() const {
  // In the chip's priority order.
  if ((ier_ & IER_ELSI) && (lsrErrors_ & LSR_ERROR_BITS)) return IIR_LINE_STATUS;
  if (ier_ & IER_ERBFI) {
    if (!rx_.empty() && rx_.size() >= static_cast<size_t>(fifoOn_ ? rxTrigger_ : 1)) return IIR_RX_DATA;
    if (fifoOn_ && timeoutPending_ && !rx_.empty()) return IIR_TIMEOUT;
  }
  if ((ier_ & IER_ETBEI) && threPending_) return IIR_THRE;
  if ((ier_ & IER_EDSSI) && msrDeltas_) return IIR_MODEM;
  return IIR_NO_INT;
}

uint8_t Uart16550::iir() const { return static_cast<uint8_t>((fifoOn_ ? IIR_FIFO_ON : 0) | pendingInterrupt()); }

uint8_t Uart16550::lsr() const {
  uint8_t v = lsrErrors_;
  if (!rx_.empty()) v |= LSR_DR;
  if (tx_.empty()) v |= LSR_THRE;
  if (tx_.empty() && !tsrBusy_) v |= LSR_TEMT;
  if (fifoOn_ && rx_.any([](const RxChar& c) { return c.framingError; })) v |= LSR_RX_FIFO_ERROR;
  return v;
}

uint8_t Uart16550::msr() const { return static_cast<uint8_t>(modemIn_ | msrDeltas_); }

uint8_t Uart16550::read(uint8_t offset) {
  switch (offset & 7) {
    case RBR: {
      if (lcr_ & LCR_DLAB) return static_cast<uint8_t>(divisor_ & 0xFF);
      if (rx_.empty()) return rbrLast_;
      nextEventMoved();  // the character time-out starts again
      rbrLast_ = rx_.pop().byte;
      rxActivity_ = clock_.now();
      timeoutPending_ = false;
      rxTopChanged();
      updateInterrupt();
      return rbrLast_;
    }
    case IER: return (lcr_ & LCR_DLAB) ? static_cast<uint8_t>(divisor_ >> 8) : ier_;
    case IIR: {
      const uint8_t v = iir();
      if ((v & (IIR_NO_INT | IIR_ID_MASK)) == IIR_THRE) {
        threPending_ = false;  // reading IIR with THRE as its source clears it
        updateInterrupt();
      }
      return v;
    }
    case LCR: return lcr_;
    case MCR: return mcr_;
    case LSR: {
      const uint8_t v = lsr();
      lsrErrors_ = 0;
      updateInterrupt();
      return v;
    }
    case MSR: {
      const uint8_t v = msr();
      msrDeltas_ = 0;
      updateInterrupt();
      return v;
    }
    default: return scr_;
  }
}

void Uart16550::write(uint8_t offset, uint8_t value) {
  // A write may start the transmitter, change the character time or the
  // FIFO, and reach the line backend (a device too).
  nextEventMoved();
  switch (offset & 7) {
    case THR:
      if (lcr_ & LCR_DLAB) {
        divisor_ = static_cast<uint16_t>((divisor_ & 0xFF00) | value);
        return;
      }
      if (tx_.size() >= capacity()) {
        if (fifoOn_) {
          unhandled(Unhandled::TxFifoFull, "THR written with the transmit FIFO full, byte dropped");
          return;
        }
        unhandled(Unhandled::ThrOverwrite, "THR written while still full, previous byte lost");
        tx_.back() = value;
      } else {
        tx_.push(value);
      }
      threPending_ = false;
      if (!tsrBusy_) startTransmit(clock_.now());
      updateInterrupt();
      return;
    case IER: {
      if (lcr_ & LCR_DLAB) {
        divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | (value << 8));
        return;
      }
      if (value & ~IER_MASK) unhandled(Unhandled::IerHighBits, "IER bits 4-7 set (not on this chip)");
      const uint8_t old = ier_;
      ier_ = value & IER_MASK;
      // Enabling the THRE interrupt with the holding register empty raises it.
      if (!(old & IER_ETBEI) && (ier_ & IER_ETBEI) && tx_.empty()) threPending_ = true;
      updateInterrupt();
      return;
    }
    case FCR: writeFcr(value); return;
    case LCR:
      if (value & LCR_BREAK) unhandled(Unhandled::Break, "break control not modelled");
      lcr_ = value;
      if (!(lcr_ & LCR_DLAB)) reportFormat();
      return;
    case MCR: writeMcr(value); return;
    case LSR: unhandled(Unhandled::LsrWrite, "write to LSR (factory test) ignored"); return;
    case MSR: unhandled(Unhandled::MsrWrite, "write to MSR ignored"); return;
    default: scr_ = value; return;
  }
}

void Uart16550::writeFcr(uint8_t value) {
  if (!config_.hasFifo) return;  // an 8250 has no FCR: the write goes nowhere
  const bool hadTx = !tx_.empty();
  const bool on = value & FCR_ENABLE;
  if (on != fifoOn_) {
    // Switching the FIFOs on or off empties both.
    rx_.clear();
    tx_.clear();
    timeoutPending_ = false;
    fifoOn_ = on;
  }
  // The other bits take effect only together with FCR_ENABLE.
  if (on) {
    if (value & FCR_CLEAR_RX) {
      rx_.clear();
      timeoutPending_ = false;
    }
    if (value & FCR_CLEAR_TX) tx_.clear();
    static constexpr int kTriggers[4] = {1, 4, 8, 14};
    rxTrigger_ = kTriggers[(value & FCR_TRIGGER_MASK) >> FCR_TRIGGER_SHIFT];
  }
  if (hadTx && tx_.empty()) holdingEmptied();
  updateInterrupt();
}

void Uart16550::writeMcr(uint8_t value) {
  if (value & ~MCR_MASK) unhandled(Unhandled::McrHighBits, "MCR bits 5-7 set (not on this chip)");
  mcr_ = value & MCR_MASK;
  updateModemOutputs();
  updateModemInputs();
  updateInterrupt();
}

// ---- Interrupt output -----------------------------------------------------

void Uart16550::updateInterrupt() {
  const bool intr = pendingInterrupt() != IIR_NO_INT;
  // PC wiring: OUT2 enables the driver from INTR to the IRQ line. In loop-back
  // the chip holds its OUT2 pin inactive, so the PIC sees nothing then either,
  // although the chip's own interrupt logic (IIR) keeps working.
  const bool out = intr && (mcr_ & MCR_OUT2) && !loopback();
  if (out == irqOut_) return;
  irqOut_ = out;
  if (irq_) irq_(out);
}

// ---- Receiver ---------------------------------------------------------------

void Uart16550::receive(uint8_t byte, const LineFormat& sent) {
  if (loopback()) return;  // the serial input is disconnected in loop-back
  nextEventMoved();
  const LineFormat used = format();
  const bool bad = !(sent == used);
  const uint8_t got = bad ? DamageByte(byte, sent, used) : byte;
  if (tap_) tap_->received(got, clock_.now());
  rxPush(got, bad, clock_.now());
}

void Uart16550::rxPush(uint8_t byte, bool framingError, Time now) {
  if (framingError) ++framingErrors_;
  rxActivity_ = now;
  timeoutPending_ = false;
  if (rx_.size() >= capacity()) {
    lsrErrors_ |= LSR_OE;
    ++rxOverruns_;
    if (!fifoOn_) {
      // Without FIFO the new character overwrites RBR; a full FIFO keeps
      // its contents and the character in the shift register is lost.
      rx_.back() = {byte, framingError};
      if (framingError) lsrErrors_ |= LSR_FE;
    }
  } else {
    rx_.push({byte, framingError});
    if (rx_.size() == 1) rxTopChanged();
  }
  updateInterrupt();
}

void Uart16550::rxTopChanged() {
  // A character's error shows in LSR when it is the next one to be read.
  if (!rx_.empty() && rx_.front().framingError) lsrErrors_ |= LSR_FE;
}

// ---- Transmitter ----------------------------------------------------------------

void Uart16550::startTransmit(Time at) {
  tsrByte_ = tx_.pop();
  tsrBusy_ = true;
  tsrFormat_ = format();
  tsrDone_ = at + tsrFormat_.charTime();
  if (tx_.empty()) holdingEmptied();
}

void Uart16550::holdingEmptied() { threPending_ = true; }

void Uart16550::finishTransmit() {
  const uint8_t byte = tsrByte_;
  const LineFormat sent = tsrFormat_;
  const Time done = tsrDone_;
  tsrBusy_ = false;
  tsrDone_ = kNever;
  // The next character starts when this one ended, however late the clock
  // got here, so the line keeps its pace.
  if (!tx_.empty()) startTransmit(done);
  if (loopback()) {
    const LineFormat used = format();
    const bool bad = !(sent == used);
    rxPush(bad ? DamageByte(byte, sent, used) : byte, bad, done);
  } else {
    if (tap_) tap_->sent(byte, done);
    if (backend_) backend_->transmit(byte, sent);
  }
}

// ---- Clock events ---------------------------------------------------------------

Time Uart16550::nextEventTime() const {
  Time t = tsrBusy_ ? tsrDone_ : kNever;
  if (fifoOn_ && !rx_.empty() && !timeoutPending_) t = std::min(t, rxActivity_ + kTimeoutChars * format().charTime());
  return t;
}

void Uart16550::runEvent(Time now) {
  if (tsrBusy_ && tsrDone_ <= now) finishTransmit();
  if (fifoOn_ && !rx_.empty() && !timeoutPending_ && rxActivity_ + kTimeoutChars * format().charTime() <= now)
    timeoutPending_ = true;
  updateInterrupt();
}

// ---- Modem lines ----------------------------------------------------------------

void Uart16550::setModemInputs(bool cts, bool dsr, bool ri, bool dcd) {
  farModem_ = static_cast<uint8_t>((cts ? MSR_CTS : 0) | (dsr ? MSR_DSR : 0) | (ri ? MSR_RI : 0) | (dcd ? MSR_DCD : 0));
  updateModemInputs();
  updateInterrupt();
}

void Uart16550::updateModemInputs() {
  uint8_t in = farModem_;
  if (loopback()) {
    // Loop-back wires the outputs to the inputs inside the chip.
    in = 0;
    if (mcr_ & MCR_RTS) in |= MSR_CTS;
    if (mcr_ & MCR_DTR) in |= MSR_DSR;
    if (mcr_ & MCR_OUT1) in |= MSR_RI;
    if (mcr_ & MCR_OUT2) in |= MSR_DCD;
  }
  const uint8_t changed = in ^ modemIn_;
  if (changed & MSR_CTS) msrDeltas_ |= MSR_DCTS;
  if (changed & MSR_DSR) msrDeltas_ |= MSR_DDSR;
  if (changed & MSR_DCD) msrDeltas_ |= MSR_DDCD;
  if ((modemIn_ & MSR_RI) && !(in & MSR_RI)) msrDeltas_ |= MSR_TERI;  // trailing edge only
  modemIn_ = in;
}

void Uart16550::updateModemOutputs() {
  // Loop-back forces the modem control outputs inactive on the pins.
  const bool dtr = !loopback() && (mcr_ & MCR_DTR);
  const bool rts = !loopback() && (mcr_ & MCR_RTS);
  if (dtr == toldDtr_ && rts == toldRts_) return;
  toldDtr_ = dtr;
  toldRts_ = rts;
  if (tap_) tap_->modemLines(dtr, rts, clock_.now());
  if (backend_) backend_->setModemLines(dtr, rts);
}

void Uart16550::reportFormat() {
  const LineFormat f = format();
  if (f == toldFormat_) return;
  toldFormat_ = f;
  if (tap_) tap_->formatChanged(f, clock_.now());
  if (backend_) backend_->formatChanged(f);
}

void Uart16550::unhandled(Unhandled kind, const char* what) {
  ++unhandled_;
  const uint32_t bit = 1u << static_cast<unsigned>(kind);
#ifndef NDEBUG
  if (!(reported_ & bit)) std::fprintf(stderr, "uart %03X: %s\n", config_.basePort, what);
#else
  (void)what;
#endif
  reported_ |= bit;
}

}  // namespace pc
