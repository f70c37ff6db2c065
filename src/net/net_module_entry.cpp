// The entry of the network module (or of the backends linked in).
#include "net/tcp_serial_line.h"
#include "platform/lines/net_module.h"
#include "platform/lines/rfc2217_server.h"

namespace pc {

namespace {

// Fits a TcpSerialLine to the NetPort interface: calls go straight through to the line, and the
// unique_ptr ties the line's life to the port's.
class OpenLine : public NetPort {
 public:
  explicit OpenLine(std::unique_ptr<TcpSerialLine> line) : line_(std::move(line)) {}
  void plugInto(LineHost& machine) override { line_->plugInto(machine); }
  void end() override { line_->end(); }
  void setReconnect(int seconds) override { line_->setReconnect(seconds); }

 private:
  std::unique_ptr<TcpSerialLine> line_;
};

// A null line is passed on as null, with `error` left as TcpSerialLine::Open set it, so an
// OpenLine made here holds a real line.
std::unique_ptr<NetPort> Open(int com, const LineUrl& url, std::string& error) {
  auto line = TcpSerialLine::Open(com, url, error);
  if (!line) return nullptr;
  return std::make_unique<OpenLine>(std::move(line));
}

std::unique_ptr<Rfc2217Server> Listen(const LineUrl& where, const LineFormat& initial, Rfc2217Server::Handlers handlers,
                                      std::string& error, std::vector<uint32_t> speeds, std::string signature) {
  return Rfc2217Server::Listen(where, initial, std::move(handlers), error, std::move(speeds), std::move(signature));
}

const NetBackends kBackends{SONARIA_NET_BUILD, &Open, &Listen};

}  // namespace

}  // namespace pc

// C linkage keeps the name unmangled, so it can be looked up as written; the table is static and
// not the caller's to free.
extern "C" const pc::NetBackends* sonaria_net_backends() { return &pc::kBackends; }
