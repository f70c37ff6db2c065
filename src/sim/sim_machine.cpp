/*
 * Builds the bus, the drive and the mechanism on one clock, then attaches them either to that
 * clock alone or to a backplane's lines. One of those two calls must come before setEventLog,
 * which uses the parts unchecked.
 */
#include "sim/sim_machine.h"

#include <cstdio>

#include "sim/cd_drive.h"
#include "sim/mechanism.h"
#include "sim/module_bus.h"

namespace sim {

SimMachine::SimMachine(const SimConfig& config) : config_(config) {}

// Defined here, where the part types are complete, as unique_ptr needs to delete them.
SimMachine::~SimMachine() = default;

void SimMachine::build(pc::Clock& clock) {
  clock_ = &clock;
  bus_ = std::make_unique<ModuleBus>(config_, clock);
  drive_ = std::make_unique<CdDrive>(config_, &clock);
  mechanism_ = std::make_unique<Mechanism>(config_);
  mechanism_->connect(*bus_, drive_->state());
}

void SimMachine::runOn(pc::Clock& clock) {
  build(clock);
  clock.attach(bus_.get());
  clock.attach(drive_.get());
}

// All parts are built even when a line is left out, so the accessors stay valid.
void SimMachine::plugInto(pc::Backplane& machine, bool bus, bool drive) {
  build(machine.clock());
  if (bus) {
    machine.attachLine(1, bus_.get());
    machine.attachDevice(bus_.get());
  }
  if (drive) drive_->plugInto(machine, 2);
}

void SimMachine::setEventLog(const EventLog& log) {
  bus_->setEventLog(log);
  drive_->setLog(log);
  mechanism_->setLog(log);
}

// Each part is followed by a comma, which is sound because "time" always comes after; 1500000000
// ns gives "time":1.500.
std::string SimMachine::stateJson(const std::vector<JsonField>& extra) const {
  std::string out = "{";
  if (drive_) {
    drive_->state().appendStateJson(out);
    out += ',';
  }
  if (mechanism_) {
    mechanism_->appendStateJson(out);
    out += ',';
  }
  if (bus_) {
    bus_->appendStateJson(out);
    out += ',';
  }
  char time[32];
  std::snprintf(time, sizeof time, "%.3f", clock_ ? static_cast<double>(clock_->now()) * 1e-9 : 0.0);
  out += "\"time\":";
  out += time;
  for (const auto& [name, value] : extra) out += ",\"" + name + "\":" + value;
  out += '}';
  return out;
}

}  // namespace sim
