#include "platform/lines/net_module.h"

#include <cstring>

#include "platform/posix.h"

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

}  // namespace

bool LoadNetModule(std::string& error) {
  if (g_backends) return true;
  if (sonaria_net_backends) {
    g_backends = sonaria_net_backends();
    return true;
  }
  const ProgramModule module{kModule,
                             SONARIA_NET_MODULE_DIR,
                             "sonaria_net_backends",
                             "network lines need",
                             "the C++ runtime, Debian's libstdc++6",
                             [](const void* table) {
                               return std::strcmp(static_cast<const NetBackends*>(table)->build, SONARIA_NET_BUILD) ==
                                      0;
                             }};
  g_backends = static_cast<const NetBackends*>(LoadProgramModule(module, error));
  return g_backends != nullptr;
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
