/*
 * Gives the programs one form for messages and exit codes, and guards a run against running out of
 * memory. main installs the new-handler before the run; when an allocation fails, the handler
 * frees the reserve and throws, and main's catch block reports it with that memory at hand.
 */
#include "common/program.h"

#include <new>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/suggest.h"

namespace app {

void Program::say(const std::string& message) const { std::fprintf(stderr, "%s: %s\n", name_, message.c_str()); }

int Program::fail(const std::string& message) const {
  say(message);
  return 1;
}

int Program::main(int (*run)(int, char**), int argc, char** argv, void (*restore)()) const {
  SetAsideMemoryReserve();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // What the run held went back with its frame.
    if (restore) restore();
    std::fflush(stdout);
    say("out of memory");
    return kOutOfMemoryCode;
  }
}

int Program::usageError(const std::string& message) const {
  std::fprintf(stderr, "%s: %s\nsee %s --help\n", name_, message.c_str(), name_);
  return 2;
}

int Program::unknownOption(const std::string& given) const { return usageError(UnknownOptionMessage(given, usage())); }

int Program::help() const {
  std::fputs(usage().c_str(), stdout);
  return stdoutWritten();
}

int Program::version() const {
  std::printf("%s %s\n", name_, SONARIA_VERSION);
  return stdoutWritten();
}

int Program::stdoutWritten() const {
  // Cleared so that an old errno is not blamed. If only ferror reports an earlier failed write,
  // errno stays 0 and the message says "nothing written".
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  return cannotWrite("standard output", errno);
}

int Program::cannotWrite(const std::string& what, int error) const {
  say("cannot write " + what + ": " + (error ? std::strerror(error) : "nothing written"));
  return 2;
}

std::vector<std::string> SplitLongOptions(const std::vector<std::string>& args, std::set<size_t>& attached) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    const size_t eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) {
      out.push_back(a);
      continue;
    }
    out.push_back(a.substr(0, eq));
    // The name is in out already, so its size is the index the value gets next: 1 for a leading
    // "--a=b".
    attached.insert(out.size());
    out.push_back(a.substr(eq + 1));
  }
  return out;
}

namespace {

char* g_reserve = nullptr;

void OnOutOfMemory() {
  delete[] g_reserve;
  g_reserve = nullptr;
  // A new-handler that returned without freeing anything would be called again endlessly; a second
  // shortage finds g_reserve null and still throws.
  throw std::bad_alloc();
}

}  // namespace

void SetAsideMemoryReserve() {
  if (!g_reserve) g_reserve = new (std::nothrow) char[1 << 20];
  std::set_new_handler(OnOutOfMemory);
}

}  // namespace app
