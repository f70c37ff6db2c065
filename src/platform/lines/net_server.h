#pragma once
// One serial line served to the network as an RFC 2217 server: one client
// at a time (a second one is told the line is in use and closed), the
// client's baud rate, format, DTR and RTS reported to the owner, bytes both
// ways. What sonaria-sim's --listen is made of. The network library runs on
// a thread of its own; the handlers run on the owner's, from service().
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/lines/line.h"
#include "platform/lines/net_url.h"

namespace pc {

class LineServer {
 public:
  struct Handlers {
    std::function<void(const std::string& peer)> connected;
    std::function<void(const std::string& peer, const std::string& holder)> refused;
    std::function<void(const std::string& peer, const std::string& why)> gone;
    std::function<void(const std::vector<uint8_t>& bytes)> data;
    // The client changed the line's settings to this.
    std::function<void(const LineFormat& format)> format;
    // The client changed DTR or RTS.
    std::function<void(bool dtr, bool rts)> control;
  };

  // Bytes waiting for the client beyond which output is dropped.
  static constexpr size_t kOutLimit = 65536;

  // Listens on `where` (port 0: one the system picks). Each client starts
  // with the line at `initial`, DTR and RTS high. A baud rate outside
  // `speeds` (when any are given) is refused, as an adapter refuses what it
  // cannot run: the answer names the rate kept. On failure returns null and
  // sets `error`.
  static std::unique_ptr<LineServer> Listen(const LineUrl& where, const LineFormat& initial, Handlers handlers,
                                            std::string& error, std::vector<uint32_t> speeds = {});
  virtual ~LineServer() = default;

  virtual uint16_t port() const = 0;
  // Readable when there is something for service().
  virtual int ownerFd() const = 0;
  virtual void service() = 0;
  // To the client, if there is one.
  virtual void send(const std::vector<uint8_t>& bytes) = 0;
  // Stops listening and drops the client; idempotent.
  virtual void close() = 0;
};

}  // namespace pc
