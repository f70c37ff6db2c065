#pragma once
// One serial line served to the network as an RFC 2217 server: one client
// at a time (a second one is told the line is in use and closed), the
// client's baud rate, format, DTR, RTS and BREAK reported to the owner,
// bytes both ways. What sonaria-sim's --listen is made of. With TLS (the
// address's `tls` and `files`) a client that shows a certificate is named
// with its subject; with a CA file only clients with a certificate from it
// get through the handshake.
//
// The sockets are non-blocking and watched by the owner's own loop (watch()
// and serve()): no thread of its own. Telnet and the COM port option are
// spoken here (Rfc2217Session), so that every command gets the answer RFC
// 2217 gives it. The handlers run from serve(), after what it read.
#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/lines/line.h"
#include "platform/lines/net_url.h"

namespace pc {

class Rfc2217Server {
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
    // The client set BREAK (the line held low) or cleared it.
    std::function<void(bool on)> lineBreak;
    // The client's signature, as it sent it.
    std::function<void(const std::string& text)> signature;
    // The client asked to hold the line's data (true) or to have it again.
    std::function<void(bool suspended)> flow;
    // The client purged the server's buffers: `dropped` bytes of the line's
    // data were waiting for it.
    std::function<void(bool received, bool toSend, size_t dropped)> purged;
    // A remark about the server's set-up (a key file others can read), from Listen.
    std::function<void(const std::string& text)> note;
  };

  // Bytes waiting for the client beyond which the line's data is dropped.
  static constexpr size_t kOutLimit = 65536;
  // Connections at once that are not the client: refused ones being told
  // so, and TLS handshakes under way. The oldest goes beyond this.
  static constexpr size_t kSideConnections = 16;

  // Listens on `where` (port 0: one the system picks). Each client starts
  // with the line at `initial`, DTR and RTS high. A baud rate outside
  // `speeds` (when any are given) is refused, as an adapter refuses what it
  // cannot run: the answer names the rate kept. `signature` answers a
  // client's query. On failure returns null and sets `error`.
  static std::unique_ptr<Rfc2217Server> Listen(const LineUrl& where, const LineFormat& initial, Handlers handlers,
                                               std::string& error, std::vector<uint32_t> speeds = {},
                                               std::string signature = "sonaria");
  virtual ~Rfc2217Server() = default;

  virtual uint16_t port() const = 0;
  // The descriptors to wait on now, each with the poll events it wants,
  // appended to `fds`.
  virtual void watch(std::vector<pollfd>& fds) const = 0;
  // Serves what the wait found: the `n` entries watch() appended, with their
  // revents.
  virtual void serve(const pollfd* fds, size_t n) = 0;
  // Milliseconds until serve() is due even with nothing ready (a TLS
  // handshake's time limit runs out then); -1 when nothing is.
  virtual int msLeft() const { return -1; }
  // Serves whatever is ready now, waiting for nothing.
  void service() {
    std::vector<pollfd> fds;
    watch(fds);
    if (::poll(fds.data(), fds.size(), 0) > 0) serve(fds.data(), fds.size());
  }
  // The line's data to the client, if there is one.
  virtual void send(const std::vector<uint8_t>& bytes) = 0;
  // Errors a receiver on the line saw, for the client within the mask it
  // set, at most a few times a second.
  virtual void lineErrors(bool framing, bool parity) = 0;
  // Stops listening and drops the client and every other connection;
  // idempotent. No handler runs after it.
  virtual void close() = 0;
};

}  // namespace pc
