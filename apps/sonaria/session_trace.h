#pragma once
// --trace and --replay: the session recorder and the replay wired to the
// emulated PC, its console and its end.
#include <string>

#include "sonaria/options.h"
#include "platform/pc/pc.h"

// The session ended as it would have, but its trace could not be written whole.
constexpr int kTraceIncompleteCode = 4;

// Before anything starts: creates the trace file and reads the session to
// replay. False with `error` set, a usage error like a bad device.
bool PrepareSessionTrace(const Options& options, std::string& error);
bool Replaying();
// After Boot, in place of the simulated machine and host lines: COM1 and
// COM2 answered from the trace, the operator's input taken from it.
void PlugInReplay(pc::Machine& machine);
// Once the lines are attached: records what crosses them, the operator's
// input and the program's end. `com1` and `com2` say what each line is.
void StartSessionTrace(pc::Machine& machine, const std::string& com1, const std::string& com2);
