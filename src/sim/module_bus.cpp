/*
 * Simulates the modules on one serial line. Bytes from the program pass through a receiver that
 * assembles frames; a good frame joins the queue of its module, which carries out one at a time.
 * When the time for a command is up, the module finishes it, the reply is queued for the shared
 * wire, and the next frame starts. Nothing waits in real time: the clock asks for the next event
 * time and runs events when they are due, so code that can change that time must call
 * nextEventMoved().
 */
#include "sim/module_bus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/cp437.h"

namespace sim {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Gives address, command, data count and data, separated by blanks. The end byte is not part of a
// Frame, so callers add it to the text themselves.
std::string HexBytes(const Frame& f) {
  std::string s;
  char buf[4];
  auto add = [&](uint8_t b) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    if (!s.empty()) s += ' ';
    s += buf;
  };
  add(f.address);
  add(f.command);
  add(static_cast<uint8_t>(f.data.size()));
  for (uint8_t b : f.data) add(b);
  return s;
}

// One module of type T for each address.
template <class T, size_t N, size_t... I>
std::array<T, N> Build(const std::array<uint8_t, N>& addresses, std::index_sequence<I...>) {
  // Builds each element straight from its address, so T needs no default constructor.
  return {T{addresses[I]}...};
}
template <class T, size_t N>
std::array<T, N> Build(const std::array<uint8_t, N>& addresses) {
  return Build<T>(addresses, std::make_index_sequence<N>());
}

}  // namespace

ModuleBus::ModuleBus(const SimConfig& config, const pc::Clock& clock)
    : config_(config),
      clock_(clock),
      axes_(Build<MotorAxis>(kAxisAddresses)),
      lamps_(Build<Lamp>(kLampAddresses)),
      display_(kDisplayAddress),
      keyboard_(kKeyboardAddress),
      io_(kIoAddress) {
  // These pointers lead into the bus's own members and stay in slots_, so a bus must not be copied
  // or moved to another place.
  std::vector<Module*> all;
  for (auto& a : axes_) all.push_back(&a);
  for (auto& l : lamps_) all.push_back(&l);
  all.push_back(&display_);
  all.push_back(&keyboard_);
  all.push_back(&io_);
  // Slots in table order, which fixes the order in which replies that fall
  // due together go out.
  for (uint8_t address : kModuleAddresses) {
    const auto it = std::find_if(all.begin(), all.end(), [&](Module* m) { return m->address() == address; });
    // A table address without a module object gets no slot; frames to it are logged as having no
    // such module. kNever in doneAt marks an idle module.
    if (it != all.end()) slots_.push_back(Slot{*it, {}, pc::kNever});
  }
  // Its events change only here and in runEvent: the clock need not ask on every advance.
  reportsNextEventMoves();
  reset();
}

void ModuleBus::reset() {
  nextEventMoved();
  for (auto& slot : slots_) {
    slot.module->reset();
    slot.queue.clear();
    slot.doneAt = pc::kNever;
  }
  // Set after the modules' own reset, which could otherwise undo it. config_ itself is not
  // restored: changes made by setAbsent() and setFaults() outlive a reset.
  for (uint8_t key : config_.keys) keyboard_.press(key);
  io_.setMotion(config_.motion);
  dtr_ = true;
  breakOn_ = false;
  resetReceiver();
  tx_.clear();
  droppedFrames_ = 0;
  framesReceived_ = repliesSent_ = faultyReplies_ = 0;
}

// ---- Receiving ------------------------------------------------------------

void ModuleBus::transmit(uint8_t byte, const pc::LineFormat& format) {
  // This byte may complete a frame and so start a command, which changes the next event time.
  nextEventMoved();
  if (format != kFormat) byte = pc::DamageByte(byte, format, kFormat);
  if (!dtr_ || breakOn_) return;  // receivers held in reset, or nothing but the break on the wire
  // A frame whose bytes stop coming is given up: a receiver left half-way by
  // a far end that went away (no DTR crosses a pty) starts over.
  const pc::Time now = clock_.now();
  // Only a frame already begun can time out; the pause between frames may be of any length. The
  // late byte is not lost: it is then taken as the address of a new frame.
  if (rxState_ != RxState::Address && now - lastRxAt_ > kFrameGapLimit) {
    log("receivers reset (frame broken off)");
    resetReceiver();
  }
  lastRxAt_ = now;
  receive(byte);
}

bool ModuleBus::setModemLines(bool dtr, bool rts) {
  nextEventMoved();
  (void)rts;  // the modules have no use for RTS
  if (!dtr && dtr_) log("receivers reset (DTR low)");
  // Only the half-received frame is lost. Commands already queued or in work go on, and so do
  // replies on their way.
  if (!dtr) resetReceiver();
  dtr_ = dtr;
  return true;
}

void ModuleBus::setBreak(bool on) {
  // A line held low is a character with a framing error every character
  // time: every module's receiver gives up the frame it was in.
  if (on && !breakOn_) {
    // Done and logged once, when the break begins; while it lasts transmit() discards the bytes.
    log("receivers reset (break)");
    resetReceiver();
  }
  breakOn_ = on;
}

void ModuleBus::resetReceiver() {
  rxState_ = RxState::Address;
  rxFrame_ = Frame{};
  rxCount_ = 0;
}

// Takes one byte a step: address, command, count, that many data bytes, end byte. With a count of
// 2 the sixth byte is the end byte.
void ModuleBus::receive(uint8_t byte) {
  switch (rxState_) {
    case RxState::Address:
      rxFrame_ = Frame{};
      rxFrame_.address = byte;
      rxState_ = RxState::Command;
      break;
    case RxState::Command:
      rxFrame_.command = byte;
      rxState_ = RxState::Count;
      break;
    case RxState::Count:
      rxCount_ = byte;
      rxFrame_.data.reserve(rxCount_);
      // A count of 0 must skip the Data state: there the size is compared after a byte is added,
      // so it would never equal 0.
      rxState_ = rxCount_ == 0 ? RxState::End : RxState::Data;
      break;
    case RxState::Data:
      rxFrame_.data.push_back(byte);
      if (rxFrame_.data.size() == rxCount_) rxState_ = RxState::End;
      break;
    case RxState::End: {
      rxState_ = RxState::Address;
      // Moved out first, as resetReceiver() clears rxFrame_.
      Frame frame = std::move(rxFrame_);
      resetReceiver();
      // A wrong end byte costs the whole frame and is not tried as the address of the next one.
      if (byte != kFrameEnd) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "frame dropped: end byte %02X after ", byte);
        log(buf + HexBytes(frame));
        break;
      }
      dispatch(std::move(frame));
      break;
    }
  }
}

ModuleBus::Slot* ModuleBus::slotFor(uint8_t address) {
  for (auto& slot : slots_)
    if (slot.module->address() == address) return &slot;
  return nullptr;
}

void ModuleBus::dispatch(Frame frame) {
  Slot* slot = slotFor(frame.address);
  const bool absent = config_.absent.count(frame.address) != 0;
  // The log's text is made only for a log that is there (fast mode sends many frames).
  if (eventLog_)
    log(Event::Frame(frame.address, frame.command,
                     "frame " + HexBytes(frame) + " 02" +
                         (slot == nullptr ? " (no such module)"
                          : absent        ? " (module absent)"
                                          : "")));
  // Counts every well-formed frame, also those for absent or unknown modules and those dropped
  // just below.
  ++framesReceived_;
  if (slot == nullptr || absent) return;
  // The frame in work stays at the front of the queue, so it counts towards the limit.
  if (slot->queue.size() >= kQueueLimit) {
    // Only the first drop is logged. The counter is shared with the replies dropped in complete().
    if (droppedFrames_++ == 0) log("a module's queue is full: frames are dropped (the count is in the view)");
    return;
  }
  slot->queue.push_back(std::move(frame));
  // A busy module is left alone; complete() takes the next frame when the present one ends.
  if (slot->doneAt == pc::kNever) startNext(*slot, clock_.now());
}

// ---- Carrying out ----------------------------------------------------------

void ModuleBus::startNext(Slot& slot, pc::Time now) {
  // The accepted frame stays at the front while in work: complete() removes it, and the axis
  // queries read the move from it. Frames the module ignores get no reply and take no time; the
  // loop goes on until one is accepted or the queue is empty.
  slot.doneAt = pc::kNever;
  while (!slot.queue.empty()) {
    const Frame& frame = slot.queue.front();
    if (const auto work = slot.module->begin(frame, now)) {
      slot.doneAt = now + kDecodeTime + *work;
      return;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02X ignores command %02X", frame.address, frame.command);
    log(buf);
    slot.queue.pop_front();
  }
}

bool ModuleBus::hasFault(uint8_t address, uint8_t command, FaultKind kind) const {
  const auto it = config_.faults.find(address);
  if (it == config_.faults.end()) return false;
  // A fault without a command applies to all commands of the module.
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const Fault& f) { return f.kind == kind && (!f.command || *f.command == command); });
}

void ModuleBus::complete(Slot& slot, pc::Time now) {
  Frame frame = std::move(slot.queue.front());
  slot.queue.pop_front();
  Module& module = *slot.module;

  const MotorAxis* axis = this->axis(module.address());
  // Taken before finish(), which may change the position; afterwards the start of the move would
  // be gone.
  const int32_t from = axis ? axis->position() : 0;
  // Only four bits fit into the upper half of the status byte.
  const uint8_t value = module.finish(frame, now) & 0x0F;
  // The observer hears of each finished command but the probe, even one that left the axis where
  // it was, and before the reply is queued.
  if (axis && frame.command != MotorAxis::kProbe && motionObserver_)
    motionObserver_(module.address(), frame.command, from, axis->position());

  const uint8_t cmd = frame.command;
  uint8_t address = module.address();
  // Changes only the address written into the reply. The fault checks below use module.address(),
  // the key under which the faults are configured.
  if (hasFault(address, cmd, FaultKind::Address)) address = NextModuleAddress(address);
  // The faulty echo is one too high within four bits: command 5 echoes 6, and 0F echoes 0.
  const uint8_t echo = hasFault(module.address(), cmd, FaultKind::Echo) ? (cmd + 1) & 0x0F : cmd & 0x0F;
  const uint8_t status = static_cast<uint8_t>(value << 4 | echo);
  const uint8_t count = static_cast<uint8_t>(frame.data.size());
  const char* hex = hasFault(module.address(), cmd, FaultKind::Lowercase) ? kLowerHex : kUpperHex;
  const std::string_view tag = module.tag();

  // Eight characters: address, tag, status and data count, two each. Value 3, command 05 and two
  // data bytes end in 3502.
  std::string reply{hex[address >> 4], hex[address & 0x0F], tag[0],          tag[1],
                    hex[status >> 4],  hex[status & 0x0F],  hex[count >> 4], hex[count & 0x0F]};
  if (hasFault(module.address(), cmd, FaultKind::Extra)) reply += static_cast<char>(kExtraByte);
  // Lateness holds up only the reply; the module takes its next frame at `now` all the same.
  const pc::Time start = now + (hasFault(module.address(), cmd, FaultKind::Late) ? kLateTime : 0);
  // Replies wait for the one wire; a flood of frames must not pile them up
  // without end either.
  if (tx_.size() + reply.size() > kQueueLimit * (reply.size() + 1)) {
    // The command has been carried out by now; only its reply is lost.
    if (droppedFrames_++ == 0) log("a module's queue is full: frames are dropped (the count is in the view)");
  } else {
    // One character time after the start is the earliest moment a receiver can have a whole byte.
    for (char c : reply) tx_.push(static_cast<uint8_t>(c), start + kFormat.charTime());
    ++repliesSent_;
    const auto faulty = config_.faults.find(module.address());
    // Counts a reply once if any configured fault matches the command, whatever its kind and
    // however many match.
    if (faulty != config_.faults.end() && std::any_of(faulty->second.begin(), faulty->second.end(),
                                                      [&](const Fault& f) { return !f.command || *f.command == cmd; }))
      ++faultyReplies_;
    if (eventLog_) log(Event::Reply(address, reply, "reply " + reply));
  }

  startNext(slot, now);
}

// ---- Device ------------------------------------------------------------------

pc::Time ModuleBus::nextEventTime() const {
  // The minimum works because kNever is later than any real time; with nothing to do the result is
  // kNever.
  pc::Time next = pc::kNever;
  for (const auto& slot : slots_) next = std::min(next, slot.doneAt);
  return std::min(next, tx_.due());
}

void ModuleBus::runEvent(pc::Time now) {
  // Modules come before the wire, in slot order, so replies that fall due together are queued in
  // that order.
  for (auto& slot : slots_)
    if (slot.doneAt <= now) complete(slot, now);
  // At most one byte a call; others already due keep nextEventTime() at or before now. Without a
  // uart_ the byte is taken off the wire and lost.
  if (tx_.due() <= now) {
    const uint8_t byte = tx_.pop(now);
    if (uart_) uart_->receive(byte, kFormat);
  }
}

// ---- State -------------------------------------------------------------------

std::optional<int32_t> ModuleBus::axisMovingTo(uint8_t address) const {
  const MotorAxis* motor = axis(address);
  if (!motor) return std::nullopt;
  for (const auto& slot : slots_) {
    // Only the frame in work counts. An idle axis has kNever here and no target.
    if (slot.module != motor || slot.doneAt == pc::kNever || slot.queue.empty()) continue;
    const Frame& f = slot.queue.front();
    if (f.command == MotorAxis::kReference || f.command == MotorAxis::kForward || f.command == MotorAxis::kBackward)
      return motor->target(f);
  }
  return std::nullopt;
}

const MotorAxis* ModuleBus::axis(uint8_t address) const {
  for (const auto& a : axes_)
    if (a.address() == address) return &a;
  return nullptr;
}

const Lamp* ModuleBus::lamp(uint8_t address) const {
  for (const auto& l : lamps_)
    if (l.address() == address) return &l;
  return nullptr;
}

int32_t ModuleBus::axisStepNow(uint8_t address) const {
  const MotorAxis* motor = axis(address);
  if (!motor) return 0;
  for (const auto& slot : slots_) {
    if (slot.module != motor || slot.doneAt == pc::kNever || slot.queue.empty()) continue;
    const Frame& f = slot.queue.front();
    if (f.command != MotorAxis::kReference && f.command != MotorAxis::kForward && f.command != MotorAxis::kBackward)
      break;
    // The steps still to go at the axis's pace, up to the end of the move.
    const int64_t to = motor->target(f), from = motor->position();
    // Capped at the length of the move, so that spare time before the first step does not place
    // the axis behind its start. From 0 to 1000 with time for 300 steps left gives 700; the way
    // back from 1000 to 0 gives 300.
    const int64_t left = std::min<int64_t>(std::llabs(to - from),
                                           std::max<pc::Time>(0, slot.doneAt - clock_.now()) / MotorAxis::kStepTime);
    return static_cast<int32_t>(to > from ? to - left : to + left);
  }
  return motor->position();
}

int32_t ModuleBus::axisPosition(uint8_t address) const {
  // An address that is no motor gives 0, the same as an axis at its reference switch.
  const MotorAxis* a = axis(address);
  return a ? a->position() : 0;
}

uint8_t ModuleBus::lampValue(uint8_t address) const {
  const Lamp* l = lamp(address);
  // A lamp's value depends on the time, so it is asked for at the clock's present moment.
  return l ? l->value(clock_.now()) : 0;
}

std::array<std::string, 4> ModuleBus::displayRows() const {
  return {display_.row(0), display_.row(1), display_.row(2), display_.row(3)};
}

// Looked up as each frame arrives: frames queued before the change are still carried out and
// answered.
void ModuleBus::setAbsent(uint8_t address, bool absent) {
  if (absent)
    config_.absent.insert(address);
  else
    config_.absent.erase(address);
}

void ModuleBus::setFaults(uint8_t address, std::vector<Fault> faults) {
  // The list replaces the old one as a whole. Faults are looked up when a command ends, so one
  // already in work is affected too.
  if (faults.empty())
    config_.faults.erase(address);
  else
    config_.faults[address] = std::move(faults);
}

void ModuleBus::addStateJson(Json& state) const {
  Json& axes = state["axes"] = Json::object();
  // The stored position, which during a move is not the one axisStepNow() works out.
  for (const MotorAxis& axis : axes_) axes[HexByte(axis.address())] = axis.position();
  Json& lamps = state["lamps"] = Json::object();
  for (const Lamp& lamp : lamps_) lamps[HexByte(lamp.address())] = lamp.value(clock_.now());
  Json rows = Json::array();
  for (int r = 0; r < 4; ++r) {
    std::string utf8;
    // The display holds CP437 bytes, while JSON text must be UTF-8.
    for (const unsigned char b : display_.row(r)) pc::AppendUtf8(utf8, b);
    rows.push_back(std::move(utf8));
  }
  state["display"] = {{"light", display_.light()}, {"rows", std::move(rows)}};
  state["keyboard"] = {{"light", keyboard_.light()}, {"lock", keyboard_.lock()}};
  state["io"] = {{"light", io_.light()}};
}

}  // namespace sim
