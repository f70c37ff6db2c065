/*
 * Builds the simulated bus, drive and mechanism around one clock and reports their state as JSON.
 * Either runOn() or plugInto() has to come before setEventLog(), which uses the parts unchecked;
 * stateJson() copes without them.
 */
#include "sim/sim_machine.h"

#include <cstdio>

#include "sim/cd_drive.h"
#include "sim/mechanism.h"
#include "sim/module_bus.h"

namespace sim {

SimMachine::SimMachine(const SimConfig& config) : config_(config) {}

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

// Both parts are built whatever the flags say, so one left unplugged still appears in the state.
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

std::string SimMachine::stateJson(const std::vector<JsonField>& extra) const {
  Json state = Json::object();
  if (drive_) state["drive"] = drive_->state().stateJson();
  if (mechanism_) mechanism_->addStateJson(state);
  if (bus_) bus_->addStateJson(state);
  // Machine time to the millisecond as readers have always had it ("1.500"),
  // which a JSON number would shorten: written after the library's object.
  std::string out = Dump(state, true);
  // Drops the closing brace so that more fields can follow; it is put back at the end.
  out.pop_back();
  char time[32];
  // Nanoseconds to seconds: 1500000000 becomes "1.500".
  std::snprintf(time, sizeof time, "%.3f", clock_ ? static_cast<double>(clock_->now()) * 1e-9 : 0.0);
  out += state.empty() ? "\"time\":" : ",\"time\":";
  out += time;
  // Each value must itself be JSON text, as it is parsed and written out again.
  for (const auto& [name, value] : extra) out += "," + Dump(Json(name), true) + ":" + Dump(Json::parse(value), true);
  out += '}';
  return out;
}

}  // namespace sim
