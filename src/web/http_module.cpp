#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "web/http_server.h"

// Defined when the backend is linked in (tests); the programs load the module.
extern "C" const web::HttpBackend* sonaria_http_backend() __attribute__((weak));

namespace web {

namespace {

constexpr const char* kModule = "sonaria-http.so";

std::string ProgramDir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  const std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/') + 1);
}

// Next to the program (the build tree), then where it is installed relative
// to the program; never where the environment or working directory points.
const HttpBackend* Load(std::string& error) {
  static const HttpBackend* loaded = nullptr;
  if (loaded) return loaded;
  if (sonaria_http_backend) return loaded = sonaria_http_backend();
  const std::string dir = ProgramDir();
  if (dir.empty()) {
    error = std::string("the web view needs ") + kModule + ", and where this program is cannot be told";
    return nullptr;
  }
  const std::string places[2] = {dir + kModule, dir + SONARIA_HTTP_MODULE_DIR + "/" + kModule};
  for (const std::string& path : places) {
    if (access(path.c_str(), F_OK) != 0) continue;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* why = dlerror();
      error = "the web view needs " + path + ", which cannot be loaded: " + (why ? why : "unknown error") +
              " (is the HTTP library, Debian's libmicrohttpd12, installed?)";
      return nullptr;
    }
    using Entry = const HttpBackend* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(module, "sonaria_http_backend"));
    const HttpBackend* backend = entry ? entry() : nullptr;
    if (!backend || std::strcmp(backend->build, SONARIA_HTTP_BUILD) != 0) {
      error = "the web view needs " + path + " from this build of the program; the one there is another";
      return nullptr;
    }
    return loaded = backend;
  }
  error = std::string("the web view needs ") + kModule + ", which is not installed (looked for " + places[0] +
          " and " + places[1] + ")";
  return nullptr;
}

}  // namespace

std::unique_ptr<HttpServer> ListenHttp(const HttpConfig& config, HttpServer::Handler handler,
                                       HttpServer::StreamChange streams, std::string& error) {
  const HttpBackend* backend = Load(error);
  if (!backend) return nullptr;
  return std::unique_ptr<HttpServer>(backend->listen(config, std::move(handler), std::move(streams), error));
}

}  // namespace web
