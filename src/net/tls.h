#pragma once
// TLS for the network lines, as the rest of them sees it: no OpenSSL here.
// The TLS library costs each process that loads it about half a megabyte of
// its own and more shared, which a plain line must not pay; so the part that
// uses it is a module of its own, sonaria-tls.so, loaded by the network
// module (from beside the program, or from the library folder it is
// installed to) the first time a TLS set-up, a file check or a certificate
// is asked for. Tests and benchmarks link it in, and then it is not looked for.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/lines/net_url.h"

namespace pc {

// How a connection failed (SocketStream::Failure).
enum class StreamFailure : uint8_t {
  None,
  Lookup,         // the host name could not be looked up: lookupError()
  System,         // a system call failed: sysError() (refused, reset, no descriptors)
  TimedOut,       // no connection (or no TLS session) within the time limit
  Closed,         // the peer closed the connection (EOF or TLS close_notify)
  Certificate,    // the peer's certificate failed the check: verifyError()
  WrongName,      // the server's certificate is not made out to the host
  NoCertificate,  // a server that wants one: the client showed no certificate
  Alert,          // the peer broke the TLS session off with an alert: alert()
  Oversized,      // a handshake message (a certificate chain) beyond what the TLS library takes
  Handshake,      // no TLS session came about otherwise (the peer does not speak TLS, or too old a TLS)
};

// The chain check's results the console words apart (the TLS library's own
// codes, which the module checks these against).
constexpr long kVerifyExpired = 10;
constexpr long kVerifyRevoked = 23;

// One connection's TLS session over a non-blocking socket. Each step says
// what it waits for; a failed one says how in failure().
class TlsSession {
 public:
  enum class Step : uint8_t { Done, WantRead, WantWrite, Failed };
  struct Failed {
    StreamFailure failure = StreamFailure::None;
    int sysError = 0;
    long verifyError = 0;
    int alert = 0;
    std::string detail;  // the TLS library's own words, for a log
  };

  virtual ~TlsSession() = default;
  // Done once the session is up and, for a client, the server's certificate
  // is made out to the host it was asked for.
  virtual Step handshake() = 0;
  // Done with `got` > 0 bytes of the peer's.
  virtual Step read(uint8_t* to, size_t n, size_t& got) = 0;
  // Done with `took` > 0 of the bytes.
  virtual Step write(const uint8_t* bytes, size_t n, size_t& took) = 0;
  // Finishes a read that had to write first (a key update).
  virtual Step settle() = 0;
  // Records already taken in that read() gives without the socket.
  virtual bool pending() const = 0;
  // The peer's certificate in PEM, or empty.
  virtual std::string peerCertificate() const = 0;
  // Says close_notify (once; the socket is the owner's to close).
  virtual void shutdown() = 0;

  const Failed& failure() const { return failed_; }

 protected:
  Failed failed_;
};

// A TLS set-up shared by the connections of one end (one client line, one
// listening server).
class TlsConfig {
 public:
  // A client: the server's certificate checked against `files.ca` (empty:
  // the system's store), `files.cert` with `files.key` shown when the
  // server asks (none when empty). On failure null, with `error`.
  static std::shared_ptr<const TlsConfig> Client(const TlsFiles& files, std::string& error);
  // A server: `files.cert` with `files.key`; with `files.ca`, only clients
  // whose certificate is from it get through the handshake.
  static std::shared_ptr<const TlsConfig> Server(const TlsFiles& files, std::string& error);

  virtual ~TlsConfig() = default;
  virtual bool server() const = 0;
  // A session over the socket `*fd` (read at each step: the owner frees the
  // session before it changes); `host` is the name or address a client asked
  // for. Null when the TLS library cannot make one, with `detail`.
  virtual std::unique_ptr<TlsSession> open(const int* fd, const std::string& host, std::string& detail) const = 0;
};

// A TLS hello to `host`'s server, to see whether it answers in TLS; empty
// when the TLS module is not there.
std::string TlsClientHello(const std::string& host);

// Loads the TLS module if it is not there yet. False with `error` naming
// what is missing (the module, or the TLS library it needs).
bool LoadTlsModule(std::string& error);

// What the module hands over; `build` tells a module from another build apart.
struct TlsBackend {
  const char* build;
  std::shared_ptr<const TlsConfig> (*client)(const TlsFiles& files, std::string& error);
  std::shared_ptr<const TlsConfig> (*server)(const TlsFiles& files, std::string& error);
  std::string (*filesProblem)(const TlsFiles& files, bool server, std::string& warning);
  bool (*certificateNames)(const std::string& pem, const std::string& host);
  std::string (*certificateSubject)(const std::string& pem);
  std::string (*clientHello)(const std::string& host);
};

}  // namespace pc

// The module's one entry, by this name.
extern "C" const pc::TlsBackend* sonaria_tls_backend();
