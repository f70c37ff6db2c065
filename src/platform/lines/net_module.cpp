#include "platform/lines/net_module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// A build that compiles the platform's sources into a target of its own
// (the fuzz core) loads no module from anywhere.
#ifndef SONARIA_NET_BUILD
#define SONARIA_NET_BUILD "without a network module"
#define SONARIA_NET_MODULE_DIR "."
#endif

// Defined when the backends are linked in (tests, benchmarks); the programs
// leave it out and load the module.
extern "C" const pc::NetBackends* sonaria_net_backends() __attribute__((weak));

namespace pc {

namespace {

constexpr const char* kModule = "sonaria-net.so";

const NetBackends* g_backends = nullptr;

std::string ProgramDir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  const std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/') + 1);
}

}  // namespace

bool LoadNetModule(std::string& error) {
  if (g_backends) return true;
  if (sonaria_net_backends) {
    g_backends = sonaria_net_backends();
    return true;
  }
  const std::string dir = ProgramDir();
  if (dir.empty()) {
    error = std::string("network lines need ") + kModule + ", and where this program is cannot be told: " +
            std::strerror(errno);
    return false;
  }
  const std::string places[2] = {dir + kModule, dir + SONARIA_NET_MODULE_DIR + "/" + kModule};
  for (const std::string& path : places) {
    if (access(path.c_str(), F_OK) != 0) continue;
    // Kept loaded to the end: its threads and callbacks may run until then.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* why = dlerror();
      error = "network lines need " + path + ", which cannot be loaded: " + (why ? why : "unknown error") +
              " (is the network library, Debian's libgensio, installed?)";
      return false;
    }
    using Entry = const NetBackends* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(module, "sonaria_net_backends"));
    const NetBackends* backends = entry ? entry() : nullptr;
    if (!backends || std::strcmp(backends->build, SONARIA_NET_BUILD) != 0) {
      error = "network lines need " + path + " from this build of the program; the one there is another";
      return false;
    }
    g_backends = backends;
    return true;
  }
  error = std::string("network lines need ") + kModule + ", which is not installed (looked for " + places[0] +
          " and " + places[1] + ")";
  return false;
}

std::unique_ptr<NetPort> OpenNetLine(int com, const LineUrl& url, std::string& error) {
  if (!LoadNetModule(error)) {
    error = "cannot connect COM" + std::to_string(com) + " to " + url.text + ": " + error;
    return nullptr;
  }
  return g_backends->open(com, url, error);
}

std::unique_ptr<Rfc2217Server> ListenOnNetwork(const LineUrl& where, const LineFormat& initial,
                                               Rfc2217Server::Handlers handlers, std::string& error,
                                               std::vector<uint32_t> speeds, std::string signature) {
  if (!LoadNetModule(error)) return nullptr;
  return g_backends->listen(where, initial, std::move(handlers), error, std::move(speeds), std::move(signature));
}

}  // namespace pc
