// The TLS module's loader, and the network lines' way to what it does.
#include "net/tls.h"

#include <cstring>
#include <mutex>

#include "net/tls_files.h"
#include "platform/posix.h"

// Defined when the TLS half is linked in (tests, benchmarks); the network
// module leaves it out and loads sonaria-tls.so.
extern "C" const pc::TlsBackend* sonaria_tls_backend() __attribute__((weak));

namespace pc {

namespace {

constexpr const char* kModule = "sonaria-tls.so";

// Asked from whichever thread sets up a line or a server (tests run both
// ends at once).
std::mutex g_mutex;
const TlsBackend* g_tls = nullptr;
std::string g_error;  // why it could not be loaded, kept: it is tried once

const TlsBackend* Tls(std::string& error) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  if (g_tls) return g_tls;
  if (sonaria_tls_backend) return g_tls = sonaria_tls_backend();
  if (!g_error.empty()) {
    error = g_error;
    return nullptr;
  }
  const ProgramModule module{kModule,
                             SONARIA_TLS_MODULE_DIR,
                             "sonaria_tls_backend",
                             "TLS needs",
                             "the TLS library, Debian's libssl3",
                             [](const void* table) {
                               return std::strcmp(static_cast<const TlsBackend*>(table)->build, SONARIA_NET_BUILD) == 0;
                             }};
  g_tls = static_cast<const TlsBackend*>(LoadProgramModule(module, g_error));
  if (!g_tls) error = g_error;
  return g_tls;
}

}  // namespace

bool LoadTlsModule(std::string& error) { return Tls(error) != nullptr; }

std::shared_ptr<const TlsConfig> TlsConfig::Client(const TlsFiles& files, std::string& error) {
  const TlsBackend* tls = Tls(error);
  return tls ? tls->client(files, error) : nullptr;
}

std::shared_ptr<const TlsConfig> TlsConfig::Server(const TlsFiles& files, std::string& error) {
  const TlsBackend* tls = Tls(error);
  return tls ? tls->server(files, error) : nullptr;
}

std::string TlsClientHello(const std::string& host) {
  std::string error;
  const TlsBackend* tls = Tls(error);
  return tls ? tls->clientHello(host) : std::string();
}

// The module's absence is the files' problem: nothing TLS can go on without it.
std::string TlsFilesProblem(const TlsFiles& files, bool server, std::string& warning) {
  std::string error;
  const TlsBackend* tls = Tls(error);
  return tls ? tls->filesProblem(files, server, warning) : error;
}

bool CertificateNames(const std::string& pem, const std::string& host) {
  std::string error;
  const TlsBackend* tls = Tls(error);
  return tls && tls->certificateNames(pem, host);
}

std::string CertificateSubject(const std::string& pem) {
  std::string error;
  const TlsBackend* tls = Tls(error);
  return tls ? tls->certificateSubject(pem) : std::string();
}

}  // namespace pc
