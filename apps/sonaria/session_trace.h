#pragma once
// --trace and --replay: the session recorder and the replay wired to the
// emulated PC, its console and its end.
#include <memory>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/pc/pc.h"
#include "sonaria/options.h"
#include "trace/recorder.h"
#include "trace/replay.h"

// The session ended as it would have, but its trace could not be written whole.
constexpr int kTraceIncompleteCode = 4;
// The same code for any output asked for that could not be written whole (--sim-state).
constexpr int kOutputIncompleteCode = kTraceIncompleteCode;

class SessionTrace {
 public:
  SessionTrace() = default;
  ~SessionTrace();
  SessionTrace(const SessionTrace&) = delete;
  SessionTrace& operator=(const SessionTrace&) = delete;

  // Before anything starts: creates the trace file and reads the session to
  // replay. False with `error` set, a usage error like a bad device.
  bool prepare(const Options& options, std::string& error);
  bool replaying() const { return replay_ != nullptr; }
  // After the PC is made, in place of the simulated machine and host lines:
  // COM1 and COM2 answered from the trace, the operator's input taken from it.
  void plugInReplay(pc::Computer& machine);
  // Once the lines are attached: records what crosses them and the
  // operator's input. `com1` and `com2` say what each line is.
  void start(pc::Computer& machine, const std::string& com1, const std::string& com2);
  // The program has ended with `code` for `why`: the trace's end, the
  // replay's word on it. Returns the exit code, which the replay or a trace
  // that could not be written whole may change.
  int end(int code, const pc::StopReason& why);

 private:
  // The console as the recorder and the replay see it; either may be absent.
  class ConsoleWatch : public pc::ConsoleTap {
   public:
    explicit ConsoleWatch(SessionTrace& owner) : owner_(owner) {}
    void keyRead(int key) override;
    void lineRead(std::string_view text, const std::vector<int>& keys) override;
    void beforeWait() override;
    void writing() override;
    void wrote(std::string_view cp437) override;

   private:
    SessionTrace& owner_;
  };
  class InputFromTrace : public pc::ConsoleInput {
   public:
    explicit InputFromTrace(SessionTrace& owner) : owner_(owner) {}
    int readKey() override { return owner_.replay_->readKey(); }
    std::vector<int> readLineKeys() override { return owner_.replay_->readLineKeys(); }

   private:
    SessionTrace& owner_;
  };

  std::unique_ptr<trace::TraceFile> file_;
  std::unique_ptr<trace::Recorder> recorder_;
  std::unique_ptr<trace::Replay> replay_;
  std::string replayPath_;
  // The replay's word on how it ended the program, for stderr.
  std::string stopMessage_;
  bool quiet_ = false;  // no word of a replay that matched
  ConsoleWatch consoleWatch_{*this};
  InputFromTrace inputFromTrace_{*this};
};
