#pragma once
// What sonaria-sim shows on its standard output: the live view when that is
// a terminal, otherwise one line per event with its machine time.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/time/clock.h"
#include "sim/live_view.h"
#include "sim/pollable.h"
#include "sim/sim_machine.h"

namespace sim {

class SimView {
 public:
  // Redraws come at most this often, and at least this often.
  static constexpr pc::Time kRedrawAtMost = pc::Milliseconds(40);
  static constexpr pc::Time kRedrawEvery = pc::Milliseconds(100);

  SimView(int fd, const SimMachine& machine, const pc::Clock& clock);

  bool live() const { return live_; }
  // Where the machine's parts and its lines report events.
  const SimMachine::EventLog& eventLog() const { return log_; }
  // The web view's address, kept in view while the live view is open.
  void setWebAddress(const std::string& url) { view_.setWebAddress(url); }
  // Opens the live view, or says "ready: `ready`".
  void start(const std::string& ready);
  // Redraws the live view; `lines` describe COM1, COM2, ... for its header.
  void draw(const std::vector<std::string>& lines);
  // Puts the terminal back; idempotent.
  void close() { terminal_.close(); }
  // Around a stop (Ctrl-Z): the terminal as found, then the view again.
  void suspend() { terminal_.suspend(); }
  void resume() { terminal_.resume(); }
  // The terminal changed its size: drawn again to fit, or told it is too small.
  void resized() { terminal_.redrawAll(); }
  const ViewTerminal& terminal() const { return terminal_; }
  // Where a log that cannot be written is said, once ("cannot write standard
  // output: ..."); the machine goes on without it.
  void setFailureNote(std::function<void(const std::string&)> note) { failureNote_ = std::move(note); }
  bool logFailed() const { return logFailed_; }
  // The keys typed at the view (Ctrl-L redraws), when standard input is its
  // terminal; null otherwise.
  Pollable* keys() { return keys_.get(); }

 private:
  // Standard input while the view is live.
  class Keys : public Pollable {
   public:
    explicit Keys(ViewTerminal& terminal) : terminal_(terminal) {}
    int pollFd() const override { return 0; }
    short pollEvents() const override;
    std::string serve(short revents) override;

   private:
    ViewTerminal& terminal_;
  };

  void write(const std::string& line);

  int fd_;
  const pc::Clock& clock_;
  bool live_;
  LiveView view_;
  ViewTerminal terminal_;
  SimMachine::EventLog log_;
  std::unique_ptr<Keys> keys_;
  std::function<void(const std::string&)> failureNote_;
  bool logFailed_ = false;
};

}  // namespace sim
