#include "sonaria/session_trace.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "platform/console/console.h"
#include "trace/recorder.h"
#include "trace/replay.h"

namespace {

std::unique_ptr<trace::TraceFile> g_file;
std::unique_ptr<trace::Recorder> g_recorder;
std::unique_ptr<trace::Replay> g_replay;
std::string g_replayPath;
// The replay's word on how it ended the program, for stderr.
std::string g_stopMessage;
bool g_quiet = false;  // no word of a replay that matched

// The console as the recorder and the replay see it; either may be absent.
class ConsoleWatch : public pc::ConsoleTap {
 public:
  void keyRead(int key) override {
    if (g_recorder) g_recorder->key(key);
  }
  void lineRead(std::string_view text, const std::vector<int>& keys) override {
    if (g_recorder) g_recorder->typed(text, keys);
  }
  void beforeWait() override {
    if (g_recorder) g_recorder->flush();
  }
  void writing() override {
    if (g_recorder) g_recorder->screenStarts();
  }
  void wrote(std::string_view cp437) override {
    // Recorded first: a replay that is traced keeps what differed.
    if (g_recorder) g_recorder->screen(cp437);
    if (g_replay) g_replay->wrote(cp437);
  }
};

class InputFromTrace : public pc::ConsoleInput {
 public:
  int readKey() override { return g_replay->readKey(); }
  std::vector<int> readLineKeys() override { return g_replay->readLineKeys(); }
};

ConsoleWatch g_consoleWatch;
InputFromTrace g_inputFromTrace;

trace::EndCause CauseOf(pc::StopCause cause) {
  switch (cause) {
    case pc::StopCause::Signal: return trace::EndCause::Signal;
    case pc::StopCause::Line: return trace::EndCause::Line;
    case pc::StopCause::Input: return trace::EndCause::Input;
    default: return trace::EndCause::Program;
  }
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void OnEnd(int code) {
  pc::ConTapFlush();  // what the program wrote last, before its end is checked and recorded
  int final = code;
  std::string message = g_stopMessage;
  if (g_replay) {
    if (auto changed = g_replay->programEnded(code)) {
      final = changed->first;
      message = changed->second;
    }
  }
  if (g_recorder) {
    const pc::StopReason& why = pc::LastStopReason();
    g_recorder->end(final, CauseOf(why.cause), final != code ? message : why.message);
    // Said when it failed; a run that was fine otherwise ends saying so too.
    if (g_recorder->file().failed() && final == 0) final = kTraceIncompleteCode;
  }
  if (!message.empty()) std::fprintf(stderr, "sonaria: %s\n", message.c_str());
  if (g_replay && !g_replay->differed() && !g_quiet) std::fprintf(stderr, "sonaria: %s\n", g_replay->summary().c_str());
  if (final != code) pc::Halt(final);
}

}  // namespace

bool PrepareSessionTrace(const Options& options, std::string& error) {
  if (options.replay) {
    if (options.trace && SameFile(*options.trace, *options.replay)) {
      error = "--trace " + *options.trace + " would overwrite the trace being replayed";
      return false;
    }
    std::vector<std::string> skipped;
    g_replay = trace::Replay::Load(*options.replay, skipped, error);
    if (!g_replay) return false;
    g_replay->checkScreen(!options.replayWireOnly);
    g_replay->setBeforeAction(pc::ConTapFlush);
    g_quiet = options.quiet;
    for (const auto& note : skipped)
      std::fprintf(stderr, "sonaria: replay: %s %s (skipped)\n", options.replay->c_str(), note.c_str());
    g_replayPath = *options.replay;
  }
  if (options.trace) {
    g_file = trace::TraceFile::Create(*options.trace, options.traceOverwrite, error);
    if (!g_file) return false;
    g_file->setNotes([](const std::string& note) { pc::ConNote("sonaria: " + note); });
  }
  return true;
}

bool Replaying() { return g_replay != nullptr; }

void PlugInReplay(pc::Machine& machine) {
  machine.attachLine(1, &g_replay->line(1));
  machine.attachLine(2, &g_replay->line(2));
  machine.attachDevice(g_replay.get());
  g_replay->start(machine.clock(), [](int code, const std::string& message) {
    g_stopMessage = message;
    pc::SetStopReason(pc::StopCause::Program, message);
    pc::Halt(code);
  });
  pc::ConSetInput(&g_inputFromTrace);
  pc::ConSetTap(&g_consoleWatch);
}

void StartSessionTrace(pc::Machine& machine, const std::string& com1, const std::string& com2) {
  if (g_file) {
    // Paced, each record is in the file at once (a kill -9 loses none); in
    // fast mode one write per record would cost a tenth of the speed, so
    // they go in batches, before each wait for the operator and at the end.
    const bool paced = machine.clock().mode() == pc::Clock::Mode::Paced;
    g_file->setBatched(!paced);
    g_recorder = std::make_unique<trace::Recorder>(std::move(g_file), machine.clock(), paced);
    const std::string r = "replay of " + g_replayPath;
    g_recorder->session("sonaria", SONARIA_VERSION, {{"com1", g_replay ? r : com1}, {"com2", g_replay ? r : com2}});
    g_recorder->setBeforeOwnRecord(pc::ConTapFlush);
    machine.attachDevice(g_recorder.get());
    machine.addLineTap(1, &g_recorder->line(1));
    machine.addLineTap(2, &g_recorder->line(2));
    pc::ConSetTap(&g_consoleWatch);
  }
  if (g_recorder || g_replay) machine.addEndHandler(OnEnd);
}
