#include <cstring>

#include "platform/posix.h"
#include "web/http_server.h"

// Defined when the backend is linked in (tests); the programs load the module.
extern "C" const web::HttpBackend* sonaria_http_backend() __attribute__((weak));

namespace web {

namespace {

constexpr const char* kModule = "sonaria-http.so";

// Next to the program (the build tree), then where it is installed relative
// to the program; never where the environment or working directory points.
const HttpBackend* Load(std::string& error) {
  static const HttpBackend* loaded = nullptr;
  if (loaded) return loaded;
  if (sonaria_http_backend) return loaded = sonaria_http_backend();
  const pc::ProgramModule module{kModule,
                                 SONARIA_HTTP_MODULE_DIR,
                                 "sonaria_http_backend",
                                 "the web view needs",
                                 "the HTTP library, Debian's libmicrohttpd12",
                                 [](const void* table) {
                                   return std::strcmp(static_cast<const HttpBackend*>(table)->build,
                                                      SONARIA_HTTP_BUILD) == 0;
                                 }};
  return loaded = static_cast<const HttpBackend*>(pc::LoadProgramModule(module, error));
}

}  // namespace

std::unique_ptr<HttpServer> ListenHttp(const HttpConfig& config, HttpServer::Handler handler,
                                       HttpServer::StreamChange streams, std::string& error) {
  const HttpBackend* backend = Load(error);
  if (!backend) return nullptr;
  return std::unique_ptr<HttpServer>(backend->listen(config, std::move(handler), std::move(streams), error));
}

}  // namespace web
