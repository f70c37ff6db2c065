#include "sonaria/session_trace.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <optional>

namespace {

trace::EndCause CauseOf(pc::StopCause cause) {
  switch (cause) {
    case pc::StopCause::Signal: return trace::EndCause::Signal;
    case pc::StopCause::Line: return trace::EndCause::Line;
    case pc::StopCause::Input: return trace::EndCause::Input;
    default: return trace::EndCause::Program;
  }
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

void SessionTrace::ConsoleWatch::keyRead(int key) {
  if (owner_.recorder_) owner_.recorder_->key(key);
}

void SessionTrace::ConsoleWatch::lineRead(std::string_view text, const std::vector<int>& keys) {
  if (owner_.recorder_) owner_.recorder_->typed(text, keys);
}

void SessionTrace::ConsoleWatch::beforeWait() {
  if (owner_.recorder_) owner_.recorder_->flush();
}

void SessionTrace::ConsoleWatch::writing() {
  if (owner_.recorder_) owner_.recorder_->screenStarts();
}

void SessionTrace::ConsoleWatch::wrote(std::string_view cp437) {
  // Recorded first: a replay that is traced keeps what differed.
  if (owner_.recorder_) owner_.recorder_->screen(cp437);
  if (owner_.replay_) owner_.replay_->wrote(cp437);
}

SessionTrace::~SessionTrace() {
  // The console outlives the session's taps.
  if (recorder_ || replay_) pc::ConSetTap(nullptr);
  if (replay_) pc::ConSetInput(nullptr);
}

int SessionTrace::end(int code, const pc::StopReason& why) {
  if (!recorder_ && !replay_) return code;
  pc::ConTapFlush();  // what the program wrote last, before its end is checked and recorded
  int final = code;
  std::string message = stopMessage_;
  // A screen that could not be written is no difference: the output failed
  // and said so, and the replay ends with the program.
  const bool outputFailed = pc::ConOutputFailed();
  if (replay_ && !outputFailed) {
    if (auto changed = replay_->programEnded(code)) {
      final = changed->first;
      message = changed->second;
    }
  }
  if (recorder_) {
    recorder_->end(final, CauseOf(why.cause), final != code ? message : why.message);
    // Said when it failed; a run that was fine otherwise ends saying so too.
    if (recorder_->file().failed() && final == 0) final = kTraceIncompleteCode;
  }
  if (!message.empty()) std::fprintf(stderr, "sonaria: %s\n", message.c_str());
  if (replay_ && !replay_->differed() && !quiet_ && !outputFailed)
    std::fprintf(stderr, "sonaria: %s\n", replay_->summary().c_str());
  return final;
}

bool SessionTrace::prepare(const Options& options, std::string& error) {
  if (options.replay) {
    if (options.trace && SameFile(*options.trace, *options.replay)) {
      error = "--trace " + *options.trace + " would overwrite the trace being replayed";
      return false;
    }
    std::vector<std::string> skipped;
    replay_ = trace::Replay::Load(*options.replay, skipped, error);
    if (!replay_) return false;
    replay_->checkScreen(!options.replayWireOnly);
    replay_->setBeforeAction(pc::ConTapFlush);
    quiet_ = options.quiet;
    for (const auto& note : skipped)
      std::fprintf(stderr, "sonaria: replay: %s %s (skipped)\n", options.replay->c_str(), note.c_str());
    replayPath_ = *options.replay;
  }
  if (options.trace) {
    file_ = trace::TraceFile::Create(*options.trace, options.traceOverwrite, error);
    if (!file_) return false;
    file_->setNotes([](const std::string& note) { pc::ConNote("sonaria: " + note); });
  }
  return true;
}

void SessionTrace::plugInReplay(pc::Computer& machine) {
  machine.attachLine(1, &replay_->line(1));
  machine.attachLine(2, &replay_->line(2));
  machine.attachDevice(replay_.get());
  replay_->start(machine.clock(), [this](int code, const std::string& message) {
    stopMessage_ = message;
    pc::SetStopReason(pc::StopCause::Program, message);
    pc::Halt(code);
  });
  pc::ConSetInput(&inputFromTrace_);
  pc::ConSetTap(&consoleWatch_);
}

void SessionTrace::start(pc::Computer& machine, const std::string& com1, const std::string& com2) {
  if (!file_) return;
  // Paced, each record is in the file at once (a kill -9 loses none); in
  // fast mode one write per record would cost a tenth of the speed, so
  // they go in batches, before each wait for the operator and at the end.
  const bool paced = machine.clock().mode() == pc::Clock::Mode::Paced;
  file_->setBatched(!paced);
  recorder_ = std::make_unique<trace::Recorder>(std::move(file_), machine.clock(), paced);
  const std::string r = "replay of " + replayPath_;
  recorder_->session("sonaria", SONARIA_VERSION, {{"com1", replay_ ? r : com1}, {"com2", replay_ ? r : com2}});
  recorder_->setBeforeOwnRecord(pc::ConTapFlush);
  // In fast mode it asks for no events: not a device of the clock then.
  if (paced) machine.attachDevice(recorder_.get());
  machine.addLineTap(1, &recorder_->line(1));
  machine.addLineTap(2, &recorder_->line(2));
  pc::ConSetTap(&consoleWatch_);
}
