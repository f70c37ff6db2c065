#pragma once
// The modules on the simulated bus: what each kind does with a command frame
// and how long it takes. The bus (module_bus.h) parses the frames, queues the
// work of each module and sends the replies.
//
// A module carries out one command at a time: begin() checks the frame and
// says how long the work takes, finish() does it when that time is over and
// gives the value for bits 4-7 of the reply's status byte. A frame a module
// does not understand (unknown command code, or a data count that does not
// fit the command) is ignored: no work and no reply, as a module whose
// firmware drops what it cannot parse.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/time.h"
#include "sim/hd44780.h"

namespace sim {

// One received command frame.
struct Frame {
  uint8_t address = 0;
  uint8_t command = 0;
  std::vector<uint8_t> data;
};

class Module {
 public:
  explicit Module(uint8_t address) : address_(address) {}
  virtual ~Module() = default;

  uint8_t address() const { return address_; }
  // Reply bytes 3 and 4: two letters naming the kind of module.
  virtual std::string_view tag() const = 0;
  // Power-on state.
  virtual void reset() = 0;
  // How long the command takes from now (after the frame has been decoded), or
  // nullopt when the module does not understand the frame.
  virtual std::optional<pc::Time> begin(const Frame& frame, pc::Time now) = 0;
  // Carries out a frame begin() accepted, when its time is over; returns the
  // reported value (0-15).
  virtual uint8_t finish(const Frame& frame, pc::Time now) = 0;

 private:
  uint8_t address_;
};

// A stepper-motor axis with a signed step position; 0 is the reference switch.
class MotorAxis : public Module {
 public:
  static constexpr uint8_t kReference = 0x01;
  static constexpr uint8_t kForward = 0x02;
  static constexpr uint8_t kBackward = 0x03;
  static constexpr uint8_t kProbe = 0x04;

  static constexpr pc::Time kStepTime = pc::Microseconds(250);  // 4000 steps/s
  static constexpr pc::Time kRampTime = pc::Milliseconds(10);   // start and stop of every move

  using Module::Module;
  std::string_view tag() const override { return "MO"; }
  void reset() override { position_ = 0; }
  std::optional<pc::Time> begin(const Frame& frame, pc::Time now) override;
  uint8_t finish(const Frame& frame, pc::Time now) override;

  int32_t position() const { return position_; }
  // Where the frame would leave the axis, from its present position.
  int32_t target(const Frame& frame) const;

 private:
  int32_t position_ = 0;
};

// A dimmable lamp. Dimming runs linearly from its start to its end value over
// its time, counted in tenths of a second; time 0 sets the end value at once.
class Lamp : public Module {
 public:
  static constexpr uint8_t kSet = 0x01;
  static constexpr uint8_t kDimAbsolute = 0x02;
  static constexpr uint8_t kDimRelative = 0x03;
  static constexpr uint8_t kProbe = 0x04;

  static constexpr pc::Time kDimTimeUnit = pc::Milliseconds(100);

  struct Dimming {
    uint8_t start = 0;
    uint8_t end = 0;
    uint8_t time = 0;        // as sent, in tenths of a second
    pc::Time startedAt = 0;  // machine time the dimming began
  };

  using Module::Module;
  std::string_view tag() const override { return "LA"; }
  void reset() override { dim_ = Dimming{}; }
  std::optional<pc::Time> begin(const Frame& frame, pc::Time now) override;
  uint8_t finish(const Frame& frame, pc::Time now) override;

  // The brightness at `now`: the end value once a dimming is over.
  uint8_t value(pc::Time now) const;
  // The last dimming (a plain set is a dimming of time 0 to its value).
  const Dimming& dimming() const { return dim_; }

 private:
  Dimming dim_;
};

// The 4x40 display: two controllers, controller 0 for rows 0-1, 1 for rows 2-3.
class DisplayModule : public Module {
 public:
  static constexpr uint8_t kText = 0x01;
  static constexpr uint8_t kInstruction = 0x02;
  static constexpr uint8_t kProbe = 0x04;
  static constexpr uint8_t kLight = 0x05;
  static constexpr int kControllers = 2;

  using Module::Module;
  std::string_view tag() const override { return "DI"; }
  void reset() override;
  std::optional<pc::Time> begin(const Frame& frame, pc::Time now) override;
  uint8_t finish(const Frame& frame, pc::Time now) override;

  bool light() const { return light_; }
  const Hd44780& controller(int n) const { return controllers_[static_cast<size_t>(n)]; }
  // Row 0-3 as the panel shows it, 40 bytes.
  std::string row(int r) const { return controllers_[static_cast<size_t>(r / 2)].visibleLine(r % 2); }

 private:
  // Text and instructions to a controller number other than 0 and 1 are
  // answered but go nowhere.
  Hd44780* target(const Frame& frame);

  std::array<Hd44780, kControllers> controllers_;
  bool light_ = false;
};

// The keyboard module: a buffer of key numbers (0-15), a light and a lock.
// While locked (lock value not 0) it takes no new key presses; buffered keys
// can still be read.
class KeyboardModule : public Module {
 public:
  static constexpr uint8_t kRead = 0x01;
  static constexpr uint8_t kProbe = 0x04;
  static constexpr uint8_t kLight = 0x05;
  static constexpr uint8_t kFlush = 0x06;
  static constexpr uint8_t kLock = 0x07;
  static constexpr size_t kBufferSize = 16;  // further presses are lost

  using Module::Module;
  std::string_view tag() const override { return "KB"; }
  void reset() override;
  std::optional<pc::Time> begin(const Frame& frame, pc::Time now) override;
  uint8_t finish(const Frame& frame, pc::Time now) override;

  // A key pressed on the keypad; false when it was not taken (locked or buffer full).
  bool press(uint8_t key);
  const std::deque<uint8_t>& buffer() const { return keys_; }
  uint8_t light() const { return light_; }
  uint8_t lock() const { return lock_; }

 private:
  std::deque<uint8_t> keys_;
  uint8_t light_ = 0;
  uint8_t lock_ = 0;
};

// The IO module: an output that switches a light, and a motion detector input.
class IoModule : public Module {
 public:
  static constexpr uint8_t kWrite = 0x01;
  static constexpr uint8_t kRead = 0x02;
  static constexpr uint8_t kProbe = 0x04;

  using Module::Module;
  std::string_view tag() const override { return "IO"; }
  // The motion detector input is the world's, not the module's: reset leaves it.
  void reset() override { light_ = 0; }
  std::optional<pc::Time> begin(const Frame& frame, pc::Time now) override;
  uint8_t finish(const Frame& frame, pc::Time now) override;

  uint8_t light() const { return light_; }
  bool motion() const { return motion_; }
  void setMotion(bool on) { motion_ = on; }

 private:
  uint8_t light_ = 0;
  bool motion_ = false;
};

}  // namespace sim
