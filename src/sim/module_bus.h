#pragma once
// The simulated module bus on COM1: fourteen modules that listen to the wire
// at 9600 8N1, as the real ones do.
//
// Receiving: one frame parser for the shared wire (address, command, n, n data
// bytes, 02). Every frame is read to its end; only the addressed module acts
// on it, and only when it is present. A frame whose last byte is not 02 is
// dropped and the parser takes the next byte as a new frame's address (the
// system brings the bus back into step with DTR, or, where none crosses, with
// the silence of its resynchronisation). DTR low holds every module's
// receiver in reset: the parser forgets any half-received frame and ignores
// the wire until DTR is high again; a break (the line held low) resets them
// too. A byte sent in any other format than
// 9600 8N1 is received damaged.
//
// Replying: each module carries out its commands one after another. The reply
// goes out 1 ms (decoding) plus the command's own time after the frame's end
// byte arrived: a motor's move, a display controller's execution time. Its 8
// bytes follow back to back at 9600 8N1 on the one shared wire:
//   1-2  address, two upper-case hex digits
//   3-4  two letters naming the kind of module: MO, LA, DI, KB, IO
//   5-6  status byte, two hex digits: reported value in bits 4-7, command echo in 0-3
//   7-8  the frame's data count n, two hex digits
// A frame a module does not understand (unknown code, wrong data count) gets
// no reply. Faults from SimConfig change the reply: echo (command + 1 in
// bits 0-3), address (the next module's address in the module table), extra
// (a ninth byte '*'), late (2 s before the first byte), lowercase (hex digits
// in lower case; a digit-only address such as 90 shows no difference).
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/lines/line.h"
#include "platform/lines/paced_tx.h"
#include "platform/time/clock.h"
#include "sim/event.h"
#include "sim/module_table.h"
#include "sim/modules.h"
#include "sim/sim_config.h"
#include "sim/state_json.h"

namespace sim {

class ModuleBus : public pc::LineBackend, public pc::Device {
 public:
  // 9600 8N1: 115200 / 12.
  static constexpr pc::LineFormat kFormat{12, 8, 1, pc::Parity::None};
  static constexpr pc::Time kDecodeTime = pc::Milliseconds(1);
  static constexpr pc::Time kLateTime = pc::Seconds(2);
  // A gap this long inside a frame ends it: how a receiver left half-way by a
  // far end that went away starts over where no DTR crosses (a pty, ser2net).
  // Over a network a frame's bytes can stop for a while and still come: a lost
  // segment holds back the rest until it is sent again (200 ms and a round
  // trip or more), so the limit stays well above that, and below the second
  // of silence the console's resynchronisation keeps.
  static constexpr pc::Time kFrameGapLimit = pc::Milliseconds(750);
  static constexpr uint8_t kFrameEnd = 0x02;
  static constexpr uint8_t kExtraByte = '*';
  // Frames a module holds while it carries out the one before; a real
  // module's buffer is small. What does not fit is dropped and counted.
  static constexpr size_t kQueueLimit = 8;

  // Called when a motor command (reference run, steps forward or backward)
  // has completed, with the axis position before and after it.
  using MotionObserver = std::function<void(uint8_t address, uint8_t command, int32_t from, int32_t to)>;
  // One line per frame received, frame dropped, reply sent, receiver reset.
  using EventLog = sim::EventLog;

  // `clock` is the one the bus is attached to as a Device; it gives the time
  // of each byte the UART hands over.
  ModuleBus(const SimConfig& config, const pc::Clock& clock);
  ModuleBus(const ModuleBus&) = delete;
  ModuleBus& operator=(const ModuleBus&) = delete;

  // Power-on state: modules at their defaults, the keyboard buffer filled
  // from the configuration, nothing in flight, receiver idle, DTR taken as high.
  void reset();

  // ---- LineBackend
  void transmit(uint8_t byte, const pc::LineFormat& format) override;
  bool setModemLines(bool dtr, bool rts) override;
  std::vector<uint8_t> backToBack() const override { return tx_.backToBack(); }
  void setBreak(bool on) override;

  // ---- Device
  pc::Time nextEventTime() const override;
  void runEvent(pc::Time now) override;

  // ---- Observers
  void setMotionObserver(MotionObserver observer) { motionObserver_ = std::move(observer); }
  void setEventLog(EventLog log) { eventLog_ = std::move(log); }

  // ---- State of the modules
  // Axis position by address (A5, A2, A0, A3, A1); 0 for any other address.
  int32_t axisPosition(uint8_t address) const;
  // Where an axis is going while a move is under way; nothing when it stands.
  std::optional<int32_t> axisMovingTo(uint8_t address) const;
  // Where an axis stands now, a move under way counted step by step (the
  // position itself is counted when the move ends); 0 for any other address.
  int32_t axisStepNow(uint8_t address) const;
  // Frames dropped because the addressed module's queue (or the replies
  // waiting for the wire) was full, all modules.
  uint64_t droppedFrames() const { return droppedFrames_; }
  // Frames read to their end (to any address), replies put on the wire, and
  // of those the ones a fault changed, since the last reset.
  uint64_t framesReceived() const { return framesReceived_; }
  uint64_t repliesSent() const { return repliesSent_; }
  uint64_t faultyReplies() const { return faultyReplies_; }

  // Absent modules and faults, changed while the machine runs; frames a
  // module already holds are carried out as before.
  const SimConfig& config() const { return config_; }
  void setAbsent(uint8_t address, bool absent);
  void setFaults(uint8_t address, std::vector<Fault> faults);
  // Present brightness of a lamp (C0-C5), dimming taken into account; 0 for any other address.
  uint8_t lampValue(uint8_t address) const;
  const MotorAxis* axis(uint8_t address) const;
  const Lamp* lamp(uint8_t address) const;
  const DisplayModule& display() const { return display_; }
  // Rows 0-3 as the display shows them, 40 code page 437 bytes each.
  std::array<std::string, 4> displayRows() const;
  bool displayLight() const { return display_.light(); }
  const KeyboardModule& keyboard() const { return keyboard_; }
  KeyboardModule& keyboard() { return keyboard_; }
  const IoModule& io() const { return io_; }
  IoModule& io() { return io_; }

  // Appends "axes":{...},"lamps":{...},"display":{...},"keyboard":{...},"io":{...}
  // (no surrounding braces) for the machine's state object.
  // Adds "axes", "lamps", "display", "keyboard" and "io" to `state`.
  void addStateJson(Json& state) const;

 private:
  enum class RxState : uint8_t { Address, Command, Count, Data, End };

  struct Slot {
    Module* module = nullptr;
    std::deque<Frame> queue;  // frames waiting; the front one is being carried out
    pc::Time doneAt = pc::kNever;
  };

  void receive(uint8_t byte);
  void resetReceiver();
  void dispatch(Frame frame);
  Slot* slotFor(uint8_t address);
  // Starts the front frame of a module's queue (if any) at `now`.
  void startNext(Slot& slot, pc::Time now);
  void complete(Slot& slot, pc::Time now);
  bool hasFault(uint8_t address, uint8_t command, FaultKind kind) const;
  void log(const Event& event) const {
    if (eventLog_) eventLog_(event);
  }

  SimConfig config_;
  const pc::Clock& clock_;

  std::array<MotorAxis, kAxisAddresses.size()> axes_;  // by axis number
  std::array<Lamp, kLampAddresses.size()> lamps_;
  DisplayModule display_;
  KeyboardModule keyboard_;
  IoModule io_;
  std::vector<Slot> slots_;  // one per module, in table order
  uint64_t droppedFrames_ = 0;
  uint64_t framesReceived_ = 0, repliesSent_ = 0, faultyReplies_ = 0;

  // Receiver
  bool dtr_ = true;
  bool breakOn_ = false;
  RxState rxState_ = RxState::Address;
  Frame rxFrame_;
  size_t rxCount_ = 0;
  pc::Time lastRxAt_ = 0;

  // Transmitter: reply bytes in the order they go out on the one shared wire.
  pc::PacedTx tx_{kFormat.charTime()};

  MotionObserver motionObserver_;
  EventLog eventLog_;
};

}  // namespace sim
