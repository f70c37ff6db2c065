#pragma once
// A small HTTP server for one event loop: no thread of its own. The loop
// waits on fd() and calls run() when it is readable or timeoutMs() has
// passed; every handler runs inside run(), so on the loop's thread.
//
// It lives in a module of its own, sonaria-http.so (the HTTP library and the
// TLS library it brings cost every start, and most runs serve nothing),
// loaded on the first --http; tests link the backend in instead.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace web {

struct HttpRequest {
  std::string method;
  std::string path;                            // without the query
  std::map<std::string, std::string> args;     // the query's arguments
  std::map<std::string, std::string> headers;  // names in lower case, the last of each
  std::set<std::string> repeated;              // names of headers sent more than once
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // An event stream: the reply's body goes first, then what send() gives it.
  bool stream = false;
};

class HttpServer {
 public:
  // A request, whole (a body over the limit is answered 413 without it).
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  // An event stream opened (true) or gone (false).
  using StreamChange = std::function<void(uint64_t id, bool open)>;

  virtual ~HttpServer() = default;
  virtual int fd() const = 0;
  virtual void run() = 0;
  // When run() is due without fd() becoming readable; -1 for no limit.
  virtual int64_t timeoutMs() const = 0;
  virtual uint16_t port() const = 0;
  // Queues bytes on an open event stream; false when it is gone.
  virtual bool send(uint64_t stream, const std::string& bytes) = 0;
};

struct HttpConfig {
  std::string host;   // numeric address to listen on
  uint16_t port = 0;  // 0: one the system picks
  size_t maxBody = 4096;
  unsigned maxConnections = 32;
};

// Starts the server: null with `error` set when the module cannot be loaded
// or the address cannot be listened on.
std::unique_ptr<HttpServer> ListenHttp(const HttpConfig& config, HttpServer::Handler handler,
                                       HttpServer::StreamChange streams, std::string& error);

// What the module hands over; `build` tells a module of another build apart.
struct HttpBackend {
  const char* build;
  HttpServer* (*listen)(const HttpConfig& config, HttpServer::Handler handler, HttpServer::StreamChange streams,
                        std::string& error);
};

}  // namespace web

// The module's one entry, by this name.
extern "C" const web::HttpBackend* sonaria_http_backend();
