// The HTTP server on libmicrohttpd, in its external select mode: the server
// keeps an epoll descriptor of its own that holds, level-triggered, what the
// daemon waits for (asked again after every run), the caller's loop waits on
// that one descriptor and MHD_run serves what is ready, so every callback runs
// on the caller's thread. Level, not the daemon's own edge-triggered epoll:
// that one loses a peer's close that comes with the request's bytes, and no
// longer watches its listen socket once a burst has reached the connection
// limit, so idle connections could stop the server for good. At the limit the
// daemon leaves the listen socket out: the rest wait in the kernel's queue.
// An event stream is a reply read through a callback; with nothing to send the
// connection is suspended (not polled, no busy loop) until send() resumes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "web/http_server.h"

namespace web {

namespace {

// A client that reads too slowly to keep up loses its stream, not our memory.
constexpr size_t kMostPending = 1 << 20;
// No request of ours has more; more is answered 414.
constexpr size_t kMostArguments = 16;
// Headers that say who asks: one each, or the request is refused.
constexpr const char* kSingleHeaders[] = {"host", "origin", "x-sonaria-token"};

class MhdServer;

// Room for a long query's arguments too, so that one over kMostArguments is
// answered rather than dropped for want of memory.
constexpr size_t kConnectionMemory = size_t{256} * 1024;
// What the headers may come to all told, whatever room the memory leaves.
constexpr size_t kMostHeaderBytes = size_t{64} * 1024;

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

// The headers as the handler sees them, and how many bytes they came to.
struct Headers {
  HttpRequest& request;
  size_t bytes = 0;
};

enum MHD_Result CollectHeader(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto& headers = *static_cast<Headers*>(cls);
  HttpRequest& request = headers.request;
  std::string name = key ? key : "";
  headers.bytes += name.size() + (value ? std::strlen(value) : 0) + 4;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (request.headers.count(name)) request.repeated.insert(name);
  request.headers[std::move(name)] = value ? value : "";
  return MHD_YES;
}

enum MHD_Result CountArgument(void* cls, enum MHD_ValueKind, const char*, const char*) {
  ++*static_cast<size_t*>(cls);
  return MHD_YES;
}

class MhdServer : public HttpServer {
 public:
  MhdServer(HttpServer::Handler handler, HttpServer::StreamChange streams, size_t maxBody)
      : handler_(std::move(handler)), streamChange_(std::move(streams)), maxBody_(maxBody) {}

  ~MhdServer() override {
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
    if (epoll_ >= 0) close(epoll_);
  }

  bool start(const HttpConfig& config, std::string& error) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    unsigned flags = MHD_ALLOW_SUSPEND_RESUME;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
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
    daemon_ = MHD_start_daemon(flags, config.port, nullptr, nullptr, &MhdServer::OnRequest, this, MHD_OPTION_SOCK_ADDR,
                               reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT, config.maxConnections,
                               MHD_OPTION_CONNECTION_TIMEOUT, 60u, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                               kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED, &MhdServer::OnCompleted, this,
                               MHD_OPTION_NOTIFY_CONNECTION, &MhdServer::OnConnection, this, MHD_OPTION_END);
    if (!daemon_) {
      error = std::string("cannot listen on ") + config.host + ":" + std::to_string(config.port) + ": " +
              std::strerror(errno ? errno : EADDRINUSE);
      return false;
    }
    const MHD_DaemonInfo* port = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (!port || epoll_ < 0) {
      error = "the HTTP library gives no descriptor to wait on";
      return false;
    }
    port_ = port->port;
    maxBody_ = config.maxBody;
    watch();
    return true;
  }

  int fd() const override { return epoll_; }
  void run() override {
    MHD_run(daemon_);
    watch();
  }
  int64_t timeoutMs() const override {
    MHD_UNSIGNED_LONG_LONG ms = 0;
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
    if (!*state) {
      *state = new Pending;
      return MHD_YES;
    }
    auto* pending = static_cast<Pending*>(*state);
    if (*uploadSize) {
      if (pending->body.size() + *uploadSize > self->maxBody_)
        pending->tooLarge = true;
      else if (!pending->tooLarge)
        pending->body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    HttpReply reply;
    size_t arguments = 0;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CountArgument, &arguments);
    if (pending->tooLarge) {
      reply.status = 413;
      reply.body = "request too large\n";
    } else if (arguments > kMostArguments) {
      reply.status = 414;
      reply.body = "too many arguments in the query\n";
    } else {
      HttpRequest request;
      request.method = method ? method : "";
      request.path = url ? url : "";
      request.body = std::move(pending->body);
      MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &Collect, &request.args);
      Headers headers{request};
      MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &headers);
      const bool twice = std::any_of(std::begin(kSingleHeaders), std::end(kSingleHeaders),
                                     [&](const char* name) { return request.repeated.count(name) > 0; });
      if (headers.bytes > kMostHeaderBytes) {
        reply.status = 431;
        reply.body = "request headers too large\n";
      } else if (twice) {
        reply.status = 400;
        reply.body = "a header that names the asker is sent twice\n";
      } else {
        reply = self->handler_(request);
      }
    }
    return self->queue(connection, reply);
  }

  // A new connection's descriptor is a new one to watch, whatever number it reuses.
  static void OnConnection(void* cls, MHD_Connection* connection, void**, enum MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<MhdServer*>(cls);
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info) return;
    const int fd = info->connect_fd;
    self->watched_.erase(fd);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      self->connections_[fd] = connection;
    } else {
      self->connections_.erase(fd);
      self->stranded_.erase(connection);
      epoll_ctl(self->epoll_, EPOLL_CTL_DEL, fd, nullptr);
    }
  }

  // A request whose query's arguments fill the connection's memory is left by
  // the library waiting for nothing until it times out, unanswered, holding a
  // place. Such a connection waits for no event and is no stream: it gets its
  // answer from here and is closed soon.
  void answerStranded(const std::map<int, uint32_t>& wanted) {
    for (const auto& entry : connections_) {
      // Not a structured binding: a lambda below captures it, which clang 14 refuses.
      const int fd = entry.first;
      const auto connection = entry.second;
      if (wanted.count(fd) || stranded_.count(connection)) continue;
      if (std::any_of(streams_.begin(), streams_.end(), [&](const Stream* s) { return s->connection == connection; }))
        continue;
      static constexpr char kAnswer[] =
          "HTTP/1.1 414 URI Too Long\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 32\r\n"
          "Connection: close\r\n\r\ntoo many arguments in the query\n";
      (void)!::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      shutdown(fd, SHUT_WR);
      MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, 1u);
      stranded_.insert(connection);
    }
  }

  // Makes the epoll set hold what the daemon now waits for.
  void watch() {
    fd_set read, write, except;
    FD_ZERO(&read);
    FD_ZERO(&write);
    FD_ZERO(&except);
    MHD_socket most = 0;
    if (MHD_get_fdset2(daemon_, &read, &write, &except, &most, FD_SETSIZE) != MHD_YES) most = -1;
    std::map<int, uint32_t> wanted;
    for (int fd = 0; fd <= most; ++fd) {
      const uint32_t events = (FD_ISSET(fd, &read) ? EPOLLIN : 0u) | (FD_ISSET(fd, &write) ? EPOLLOUT : 0u) |
                              (FD_ISSET(fd, &except) ? EPOLLPRI : 0u);
      if (events) wanted[fd] = events;
    }
    for (auto it = watched_.begin(); it != watched_.end();) {
      if (wanted.count(it->first)) {
        ++it;
        continue;
      }
      epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
      it = watched_.erase(it);
    }
    for (const auto& [fd, events] : wanted) {
      const auto it = watched_.find(fd);
      if (it != watched_.end() && it->second == events) continue;
      epoll_event ev{};
      ev.events = events;
      ev.data.fd = fd;
      const bool known = it != watched_.end();
      if (epoll_ctl(epoll_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0 &&
          epoll_ctl(epoll_, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0)
        continue;
      watched_[fd] = events;
    }
    answerStranded(wanted);
  }

  static void OnCompleted(void*, MHD_Connection*, void** state, enum MHD_RequestTerminationCode) {
    delete static_cast<Pending*>(*state);
    *state = nullptr;
  }

  static ssize_t ReadStream(void* cls, uint64_t, char* buf, size_t max) {
    auto* s = static_cast<Stream*>(cls);
    if (s->pending.empty()) {
      if (s->ending || s->server->stopping_) return MHD_CONTENT_READER_END_OF_STREAM;
      s->suspended = true;
      MHD_suspend_connection(s->connection);
      return 0;
    }
    const size_t n = std::min(max, s->pending.size());
    std::copy_n(s->pending.data(), n, buf);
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
  int epoll_ = -1;
  std::map<int, uint32_t> watched_;  // descriptor: what epoll_ waits for on it
  std::map<int, MHD_Connection*> connections_;
  std::set<MHD_Connection*> stranded_;  // answered from here, closing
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
