// The HTTP server on libmicrohttpd, in its external epoll mode: the daemon's
// epoll descriptor joins the caller's loop and MHD_run serves what is ready,
// so every callback runs on the caller's thread. An event stream is a reply
// read through a callback; with nothing to send the connection is suspended
// (not polled, no busy loop) until send() resumes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <microhttpd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "web/http_server.h"

namespace web {

namespace {

// A client that reads too slowly to keep up loses its stream, not our memory.
constexpr size_t kMostPending = 1 << 20;

class MhdServer;

// One open event stream. queue() creates it, and once its response exists StreamGone() frees it,
// so no other code may delete it or keep the pointer.
struct Stream {
  MhdServer* server = nullptr;
  uint64_t id = 0;
  MHD_Connection* connection = nullptr;
  std::string pending;
  // Set only when pending is empty. send() clears it whenever it resumes the connection, so a
  // suspended stream has no bytes waiting.
  bool suspended = false;
  // No more bytes are accepted; what is already pending still goes out before the stream ends.
  bool ending = false;
};

// What one request gathers over the handler's calls.
struct Pending {
  std::string body;
  bool tooLarge = false;
};

// Stores one argument in the map. A repeated name keeps its last value, and an argument without a
// value is stored as an empty string.
enum MHD_Result Collect(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto& map = *static_cast<std::map<std::string, std::string>*>(cls);
  std::string name = key ? key : "";
  map[std::move(name)] = value ? value : "";
  return MHD_YES;
}

enum MHD_Result CollectHeader(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto& map = *static_cast<std::map<std::string, std::string>*>(cls);
  std::string name = key ? key : "";
  // Header names are case-insensitive in HTTP, so handlers must look them up in lower case, such
  // as "content-type".
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  map[std::move(name)] = value ? value : "";
  return MHD_YES;
}

class MhdServer : public HttpServer {
 public:
  MhdServer(HttpServer::Handler handler, HttpServer::StreamChange streams, size_t maxBody)
      : handler_(std::move(handler)), streamChange_(std::move(streams)), maxBody_(maxBody) {}

  ~MhdServer() override {
    // Set first: while the daemon stops, ReadStream() ends the streams and StreamGone() no longer
    // calls back to an owner that may be going away itself.
    stopping_ = true;
    if (!daemon_) return;
    // A suspended connection must be resumed before the daemon stops.
    for (Stream* s : streams_) {
      s->ending = true;
      if (s->suspended) {
        s->suspended = false;
        MHD_resume_connection(s->connection);
      }
    }
    MHD_stop_daemon(daemon_);
  }

  bool start(const HttpConfig& config, std::string& error) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    // No flag for a polling thread is given, so the library does nothing until run() is called.
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    // Only numeric addresses are accepted. A name such as "localhost" fails both conversions and
    // start() returns false.
    if (inet_pton(AF_INET, config.host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(config.port);
      len = sizeof *v4;
    } else if (inet_pton(AF_INET6, config.host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(config.port);
      len = sizeof *v6;
      flags |= MHD_USE_IPv6;
    } else {
      error = "'" + config.host + "' is no numeric address";
      return false;
    }
    (void)len;
    // The options are C varargs, which are not converted to the expected type; hence the 60u and
    // the cast to size_t. MHD_OPTION_END must come last.
    daemon_ = MHD_start_daemon(flags, config.port, nullptr, nullptr, &MhdServer::OnRequest, this,
                               MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
                               MHD_OPTION_CONNECTION_LIMIT, config.maxConnections,
                               MHD_OPTION_CONNECTION_TIMEOUT, 60u,
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(64 * 1024),
                               MHD_OPTION_NOTIFY_COMPLETED, &MhdServer::OnCompleted, this, MHD_OPTION_END);
    if (!daemon_) {
      error = std::string("cannot listen on ") + config.host + ":" + std::to_string(config.port) + ": " +
              std::strerror(errno ? errno : EADDRINUSE);
      return false;
    }
    const MHD_DaemonInfo* fd = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    // Asks for the port really bound, which differs from the configured one when that is 0 and the
    // system chooses.
    const MHD_DaemonInfo* port = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    if (!fd || !port) {
      error = "the HTTP library gives no descriptor to wait on";
      return false;
    }
    fd_ = fd->epoll_fd;
    port_ = port->port;
    maxBody_ = config.maxBody;
    return true;
  }

  int fd() const override { return fd_; }
  void run() override { MHD_run(daemon_); }
  int64_t timeoutMs() const override {
    MHD_UNSIGNED_LONG_LONG ms = 0;
    // -1 means there is no deadline and the caller may wait for the descriptor alone. The cap of
    // 2^30 ms, about 12 days, keeps the value within a 32-bit int.
    if (MHD_get_timeout(daemon_, &ms) != MHD_YES) return -1;
    return static_cast<int64_t>(std::min<MHD_UNSIGNED_LONG_LONG>(ms, 1u << 30));
  }
  uint16_t port() const override { return port_; }

  bool send(uint64_t id, const std::string& bytes) override {
    const auto it = std::find_if(streams_.begin(), streams_.end(), [&](Stream* s) { return s->id == id; });
    if (it == streams_.end() || (*it)->ending) return false;
    Stream& s = **it;
    // Over the limit the new bytes are dropped whole and the stream ends: with 1,048,000 bytes
    // pending, 600 more would make 1,048,600, above 1,048,576. False tells the caller that the
    // stream takes nothing more.
    if (s.pending.size() + bytes.size() > kMostPending)
      s.ending = true;
    else
      s.pending += bytes;
    // An ending stream has to be resumed too, or ReadStream() would not be called again to report
    // the end.
    if (s.suspended) {
      s.suspended = false;
      MHD_resume_connection(s.connection);
    }
    return !s.ending;
  }

 private:
  static enum MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                   const char*, const char* upload, size_t* uploadSize, void** state) {
    auto* self = static_cast<MhdServer*>(cls);
    // The library calls this several times per request. The first call has only the headers and
    // sets up the state, the next ones bring the body in pieces, and one with no upload data asks
    // for the reply.
    if (!*state) {
      *state = new Pending;
      return MHD_YES;
    }
    auto* pending = static_cast<Pending*>(*state);
    if (*uploadSize) {
      // With a limit of 10, pieces of 6, 6 and 3 bytes keep the first and mark the second as too
      // much. The third would fit again but is dropped, so no body with a hole reaches the
      // handler. Setting *uploadSize to 0 marks the piece as consumed, and the 413 follows once
      // the upload is through.
      if (pending->body.size() + *uploadSize > self->maxBody_)
        pending->tooLarge = true;
      else if (!pending->tooLarge)
        pending->body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    HttpReply reply;
    if (pending->tooLarge) {
      reply.status = 413;
      reply.body = "request too large\n";
    } else {
      HttpRequest request;
      request.method = method ? method : "";
      request.path = url ? url : "";
      request.body = std::move(pending->body);
      MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &Collect, &request.args);
      MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &request.headers);
      reply = self->handler_(request);
    }
    return self->queue(connection, reply);
  }

  static void OnCompleted(void*, MHD_Connection*, void** state, enum MHD_RequestTerminationCode) {
    delete static_cast<Pending*>(*state);
    *state = nullptr;
  }

  static ssize_t ReadStream(void* cls, uint64_t, char* buf, size_t max) {
    auto* s = static_cast<Stream*>(cls);
    // Pending bytes go out before the end is considered. With none left and no end in sight the
    // connection is suspended, and returning 0 is right only because of that; send() wakes it.
    if (s->pending.empty()) {
      if (s->ending || s->server->stopping_) return MHD_CONTENT_READER_END_OF_STREAM;
      s->suspended = true;
      MHD_suspend_connection(s->connection);
      return 0;
    }
    const size_t n = std::min(max, s->pending.size());
    std::memcpy(buf, s->pending.data(), n);
    s->pending.erase(0, n);
    return static_cast<ssize_t>(n);
  }

  // Runs when the last reference to the response is dropped. The stream leaves the list before the
  // owner is told, so a send() to this id from the callback returns false. The id is copied
  // because the stream is deleted first.
  static void StreamGone(void* cls) {
    auto* s = static_cast<Stream*>(cls);
    MhdServer* self = s->server;
    self->streams_.erase(std::remove(self->streams_.begin(), self->streams_.end(), s), self->streams_.end());
    const uint64_t id = s->id;
    delete s;
    if (!self->stopping_ && self->streamChange_) self->streamChange_(id, false);
  }

  enum MHD_Result queue(MHD_Connection* connection, const HttpReply& reply) {
    MHD_Response* response = nullptr;
    Stream* stream = nullptr;
    if (reply.stream) {
      // Ids start at 1 and are not reused. The reply's body becomes the first bytes of the stream.
      stream = new Stream{this, ++lastStream_, connection, reply.body, false, false};
      response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &MhdServer::ReadStream, stream,
                                                   &MhdServer::StreamGone);
      if (!response) {
        delete stream;
        return MHD_NO;
      }
      streams_.push_back(stream);
    } else {
      // The reply is a local of OnRequest() and is gone before the library has sent it, so the
      // body must be copied.
      response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                                 MHD_RESPMEM_MUST_COPY);
      if (!response) return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", reply.type.c_str());
    for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    const enum MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);  // the connection holds it now
    // If queueing failed, the destroy above dropped the last reference and freed the stream, so
    // the result is checked before stream->id is read.
    if (stream && queued == MHD_YES && streamChange_) streamChange_(stream->id, true);
    return queued;
  }

  HttpServer::Handler handler_;
  HttpServer::StreamChange streamChange_;
  size_t maxBody_;
  MHD_Daemon* daemon_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  uint64_t lastStream_ = 0;
  std::vector<Stream*> streams_;
  bool stopping_ = false;
};

// On success the caller owns the server. On failure the result is null, error says why, and the
// unique_ptr stops a daemon that had already started.
HttpServer* Listen(const HttpConfig& config, HttpServer::Handler handler, HttpServer::StreamChange streams,
                   std::string& error) {
  auto server = std::make_unique<MhdServer>(std::move(handler), std::move(streams), config.maxBody);
  if (!server->start(config, error)) return nullptr;
  return server.release();
}

const HttpBackend kBackend{SONARIA_HTTP_BUILD, &Listen};

}  // namespace

}  // namespace web

// C linkage keeps the symbol's name plain. The result points to a static object and must not be
// deleted.
extern "C" const web::HttpBackend* sonaria_http_backend() { return &web::kBackend; }
