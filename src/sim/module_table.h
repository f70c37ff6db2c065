#pragma once
// The modules of the machine: address, kind and name, once.
//
// The table's order is the machine's own: it fixes the order in which replies
// that fall due together go out and which module is "the next one" for the
// address fault. Motors also carry their axis number (lifter 1, swivel arm 2,
// plate 3, rotator 4, gripper 5), the order in which the state lists them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

enum class SimModuleKind : uint8_t { Motor, Lamp, Display, Keyboard, Io };

struct SimModule {
  uint8_t address;
  SimModuleKind kind;
  uint8_t axis;  // 1..5 for a motor, 0 otherwise
  const char* name;
};

constexpr uint8_t kLifterAddress = 0xA5;
constexpr uint8_t kPlateAddress = 0xA0;
constexpr uint8_t kSwivelAddress = 0xA2;
constexpr uint8_t kRotatorAddress = 0xA3;
constexpr uint8_t kGripperAddress = 0xA1;
constexpr uint8_t kDisplayAddress = 0xB0;
constexpr uint8_t kKeyboardAddress = 0xD0;
constexpr uint8_t kIoAddress = 0x90;

constexpr auto kModuleTable = std::to_array<SimModule>({
    {kLifterAddress, SimModuleKind::Motor, 1, "lifter"},
    {kPlateAddress, SimModuleKind::Motor, 3, "plate"},
    {kSwivelAddress, SimModuleKind::Motor, 2, "swivel arm"},
    {kRotatorAddress, SimModuleKind::Motor, 4, "rotator"},
    {kGripperAddress, SimModuleKind::Motor, 5, "gripper"},
    {0xC0, SimModuleKind::Lamp, 0, "upper left"},
    {0xC1, SimModuleKind::Lamp, 0, "upper right"},
    {0xC2, SimModuleKind::Lamp, 0, "red"},
    {0xC3, SimModuleKind::Lamp, 0, "green"},
    {0xC5, SimModuleKind::Lamp, 0, "blue"},
    {0xC4, SimModuleKind::Lamp, 0, "yellow"},
    {kDisplayAddress, SimModuleKind::Display, 0, "display"},
    {kKeyboardAddress, SimModuleKind::Keyboard, 0, "keyboard"},
    {kIoAddress, SimModuleKind::Io, 0, "IO"},
});

namespace detail {

template <SimModuleKind kKind>
constexpr size_t CountOf() {
  return static_cast<size_t>(
      std::count_if(kModuleTable.begin(), kModuleTable.end(), [](const SimModule& m) { return m.kind == kKind; }));
}

// The modules of one kind in table order, motors by axis number.
template <SimModuleKind kKind>
constexpr std::array<SimModule, CountOf<kKind>()> OfKind() {
  std::array<SimModule, CountOf<kKind>()> out{};
  size_t n = 0;
  for (const SimModule& m : kModuleTable)
    if (m.kind == kKind) out[n++] = m;
  if constexpr (kKind == SimModuleKind::Motor)
    std::sort(out.begin(), out.end(), [](const SimModule& a, const SimModule& b) { return a.axis < b.axis; });
  return out;
}

template <size_t N>
constexpr std::array<uint8_t, N> AddressesOf(const std::array<SimModule, N>& modules) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = modules[i].address;
  return out;
}

}  // namespace detail

// The motors by axis number, and the lamps, in the order the state and the view list them.
constexpr auto kMotors = detail::OfKind<SimModuleKind::Motor>();
constexpr auto kLamps = detail::OfKind<SimModuleKind::Lamp>();
constexpr auto kAxisAddresses = detail::AddressesOf(kMotors);
constexpr auto kLampAddresses = detail::AddressesOf(kLamps);
// Every address, in table order.
constexpr auto kModuleAddresses = detail::AddressesOf(kModuleTable);

// The table's entry for `address`, null when no module has it.
constexpr const SimModule* FindModule(uint8_t address) {
  for (const SimModule& m : kModuleTable)
    if (m.address == address) return &m;
  return nullptr;
}

// The module after `address` in table order (the first after the last).
constexpr uint8_t NextModuleAddress(uint8_t address) {
  for (size_t i = 0; i < kModuleTable.size(); ++i)
    if (kModuleTable[i].address == address) return kModuleTable[(i + 1) % kModuleTable.size()].address;
  return address;
}

static_assert(kAxisAddresses == std::array<uint8_t, 5>{0xA5, 0xA2, 0xA0, 0xA3, 0xA1});

}  // namespace sim
