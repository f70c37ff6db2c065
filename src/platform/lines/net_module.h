#pragma once
// The network lines' way in. Their backends (TcpSerialLine, Rfc2217Server)
// live in a module of their own, sonaria-net.so, which the programs load on
// the first network line. That one loads the TLS library (the costliest
// part of a start), with a module of its own, sonaria-tls.so, only for the
// first TLS line or server (net/tls.h); a run without a network line loads
// neither.
// Tests and benchmarks link the backends in, and then no module is looked for.
//
// The module is looked for next to the program (the build tree), then in
// the library folder it is installed to, relative to the program; never
// anywhere the environment or the working directory could name.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/lines/line.h"
#include "platform/lines/net_url.h"
#include "platform/lines/rfc2217_server.h"

namespace pc {

class LineHost;

// A network line as the program holds it until the end.
class NetPort {
 public:
  virtual ~NetPort() = default;
  // Joins the PC (TcpSerialLine::plugInto).
  virtual void plugInto(LineHost& machine) = 0;
  // At the program's end (OutsideLine::end): says so if its going ended
  // the program, then lets go of the connection and of the PC.
  virtual void end() = 0;
  // A dropped connection made again for up to `seconds` (OutsideLine::setReconnect).
  virtual void setReconnect(int seconds) = 0;
};

// Loads the module if it is not there yet. False with `error` naming what is
// missing.
bool LoadNetModule(std::string& error);

// TcpSerialLine::Open through the module.
std::unique_ptr<NetPort> OpenNetLine(int com, const LineUrl& url, std::string& error);
// Rfc2217Server::Listen through the module.
std::unique_ptr<Rfc2217Server> ListenOnNetwork(const LineUrl& where, const LineFormat& initial,
                                               Rfc2217Server::Handlers handlers, std::string& error,
                                               std::vector<uint32_t> speeds = {}, std::string signature = "sonaria");

// What the module hands over. The program and its module are built together:
// `build` tells a module from another build apart.
struct NetBackends {
  const char* build;
  std::unique_ptr<NetPort> (*open)(int com, const LineUrl& url, std::string& error);
  std::unique_ptr<Rfc2217Server> (*listen)(const LineUrl& where, const LineFormat& initial,
                                           Rfc2217Server::Handlers handlers, std::string& error,
                                           std::vector<uint32_t> speeds, std::string signature);
};

}  // namespace pc

// The module's one entry, by this name.
extern "C" const pc::NetBackends* sonaria_net_backends();
