#pragma once
// What the programs share on their command line: a message under the
// program's name, the ways the command line alone ends a run (a usage error,
// --help, --version), and --name=value split into two words.
#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace app {

class Program {
 public:
  using UsageText = std::string (*)(const std::string& program);
  constexpr Program(const char* name, UsageText usageText) : name_(name), usage_(usageText) {}

  const char* name() const { return name_; }
  std::string usage() const { return usage_(name_); }

  // "NAME: message" on stderr.
  void say(const std::string& message) const;
  // The same; the exit code of a failure (1).
  int fail(const std::string& message) const;
  // main's body: `run` under the out-of-memory policy (SetAsideMemoryReserve
  // below). Memory that runs out outside a run's own handling (before the
  // session, after its end) is said once as "out of memory", after
  // `restore` (the terminal) if given, and ends with kOutOfMemoryCode.
  int main(int (*run)(int, char**), int argc, char** argv, void (*restore)() = nullptr) const;
  // The same and a line pointing to --help (the whole usage would scroll the
  // message off a small screen): the exit code of a bad command line (2).
  int usageError(const std::string& message) const;
  // usageError for an option the usage does not list, naming the one it is
  // close to.
  int unknownOption(const std::string& given) const;
  // --help: the usage on stdout (0, or 2 when it cannot be written).
  int help() const;
  // --version: "NAME VERSION" on stdout (the same codes).
  int version() const;
  // 0 when what went to stdout is out; else said as cannotWrite says it.
  int stdoutWritten() const;
  // "NAME: cannot write WHAT: why" on stderr; the exit code of an output
  // that failed (2).
  int cannotWrite(const std::string& what, int error) const;

 private:
  const char* name_;
  UsageText usage_;
};

// "--name=value" made the two words "--name" "value"; `attached` gets the
// index of each value that came that way, so that an option without a value
// can refuse one.
std::vector<std::string> SplitLongOptions(const std::vector<std::string>& args, std::set<size_t>& attached);

// Out of memory, the same in every program: a reserve set aside at the start
// is given back and std::bad_alloc thrown, so the stack unwinds (the locals
// put the terminal and the host ttys back) with memory enough left for main
// to end the trace as incomplete, say "out of memory" once and return this.
constexpr int kOutOfMemoryCode = 5;
void SetAsideMemoryReserve();

}  // namespace app
