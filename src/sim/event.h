#pragma once
// What the simulated machine tells its views: an event of a kind, with the
// facts of that kind, and the line the log and the live view show for it.
// The web view decodes frames and replies from the facts, not from the line.
#include <cstdint>
#include <functional>
#include <string>

namespace sim {

struct Event {
  enum class Kind { Note, Frame, Reply, CdMoved, LineChanged };

  // A note: text only.
  Event(std::string note) : text(std::move(note)) {}  // NOLINT: any text is a note
  Event(const char* note) : text(note) {}             // NOLINT

  // A frame as the bus took it, to `module` with `command`.
  static Event Frame(uint8_t module, uint8_t command, std::string text) {
    Event e(std::move(text));
    e.kind = Kind::Frame;
    e.module = module;
    e.command = command;
    return e;
  }
  // A module's reply, as sent (`sent`: its characters, address and status as hex).
  static Event Reply(uint8_t address, std::string sent, std::string text) {
    Event e(std::move(text));
    e.kind = Kind::Reply;
    e.module = address;
    e.sent = std::move(sent);
    return e;
  }
  // CD `cd` moved (between slot, gripper, drive and tray, or dropped).
  static Event CdMoved(int cd, std::string text) {
    Event e(std::move(text));
    e.kind = Kind::CdMoved;
    e.cd = cd;
    return e;
  }
  // Something changed on line COM`com`: a client, a setting, a signal.
  static Event LineChanged(int com, std::string text) {
    Event e(std::move(text));
    e.kind = Kind::LineChanged;
    e.com = com;
    return e;
  }
  // The same event under another line (a part's name put before it).
  Event retold(std::string newText) const {
    Event e = *this;
    e.text = std::move(newText);
    return e;
  }

  // The line the log and the live view show.
  operator const std::string&() const { return text; }  // NOLINT: a log of lines takes events as they are

  Kind kind = Kind::Note;
  std::string text;
  uint8_t module = 0;   // Frame: addressed; Reply: the address the reply gives
  uint8_t command = 0;  // Frame
  std::string sent;     // Reply
  int cd = 0;           // CdMoved
  int com = 0;          // LineChanged
};

using EventLog = std::function<void(const Event&)>;

}  // namespace sim
