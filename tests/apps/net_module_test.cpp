// The programs start without the network backends and the TLS library: the
// network module is loaded only for a network line, and the TLS library with
// a module of its own only for a TLS line or server, each from beside the
// program or from the library folder of an installation.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/net_ports.h"
#include "support/program.h"

namespace {

namespace fs = std::filesystem;
using testing_support::RunProgram;

// The libraries the dynamic loader brings in for `program`, by name.
std::set<std::string> Needs(const std::string& program) {
  std::set<std::string> names;
  FILE* ldd = popen(("ldd " + program).c_str(), "r");
  if (!ldd) return names;
  char line[512];
  while (fgets(line, sizeof line, ldd)) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    const size_t slash = name.rfind('/');
    if (!name.empty()) names.insert(slash == std::string::npos ? name : name.substr(slash + 1));
  }
  pclose(ldd);
  return names;
}

// A plain network line, too, costs no more than the C and C++ runtimes.
TEST(NetModule, TheProgramsAndTheNetworkModuleLinkOnlyTheCAndCxxRuntimes) {
  const std::set<std::string> runtime = {"linux-vdso.so.1", "libc.so.6",     "libm.so.6",
                                         "libstdc++.so.6",  "libgcc_s.so.1", "ld-linux-x86-64.so.2"};
  const std::string module = (fs::path(SONARIA_BINARY).parent_path() / "sonaria-net.so").string();
  for (const std::string& program : {std::string(SONARIA_BINARY), std::string(SONARIA_SIM_BINARY), module}) {
    const std::set<std::string> needs = Needs(program);
    EXPECT_TRUE(needs.count("libc.so.6")) << program << ": ldd said nothing useful";
    for (const std::string& lib : needs) {
      // A sanitizer build brings its runtimes.
      if (lib.starts_with("libasan") || lib.starts_with("libubsan") || lib.starts_with("libtsan")) continue;
      EXPECT_TRUE(runtime.count(lib)) << program << " needs " << lib;
    }
  }
}

// The programs copied into a folder of their own, as an installation without
// the module would have them.
struct Copies {
  Copies() {
    char name[] = "/tmp/sonaria-net-module-XXXXXX";
    root = mkdtemp(name);
    fs::create_directories(root + "/bin");
    fs::copy_file(SONARIA_BINARY, sonaria());
    fs::copy_file(SONARIA_SIM_BINARY, sim());
  }
  ~Copies() { fs::remove_all(root); }
  std::string sonaria() const { return root + "/bin/sonaria"; }
  std::string sim() const { return root + "/bin/sonaria-sim"; }
  // What a program says of `module` when it is in neither place.
  std::string notInstalled(const std::string& module) const {
    return module + ", which is not installed (looked for " + root + "/bin/" + module + " and " + root + "/bin/" +
           SONARIA_NET_MODULE_DIR + "/" + module + ")";
  }
  std::string root;
};

TEST(NetModule, WithoutItANetworkLineIsAClearErrorAndTheBuiltInMachineRuns) {
  Copies copies;
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(testing_support::UnusedPort());
  const auto net = RunProgram(copies.sonaria(), {"--com1", url}, "");
  EXPECT_EQ(net.exitCode, 2);
  EXPECT_EQ(net.err, "sonaria: cannot connect COM1 to " + url + ": network lines need " +
                         copies.notInstalled("sonaria-net.so") + "\n");
  const auto listen = RunProgram(copies.sim(), {"--listen", "0"}, "");
  EXPECT_EQ(listen.exitCode, 2);
  EXPECT_NE(listen.err.find("sonaria-sim: cannot listen: network lines need sonaria-net.so"), std::string::npos)
      << listen.err;

  const auto builtIn = RunProgram(copies.sonaria(), {"--fast"}, "\x1b");
  EXPECT_EQ(builtIn.exitCode, 0) << builtIn.err;
  EXPECT_NE(builtIn.out.find("Sonaria 1.0"), std::string::npos);
}

TEST(NetModule, AnInstalledOneIsFoundInTheLibraryFolderAndTheTlsModuleBesideIt) {
  Copies copies;
  const fs::path built = fs::path(SONARIA_BINARY).parent_path();
  const fs::path dir = fs::path(copies.root) / "bin" / SONARIA_NET_MODULE_DIR;
  fs::create_directories(dir);
  fs::copy_file(built / "sonaria-net.so", dir / "sonaria-net.so");
  const std::string port = std::to_string(testing_support::UnusedPort());
  const std::string url = "rfc2217://127.0.0.1:" + port;
  // The module connects, and nobody is there.
  const auto net = RunProgram(copies.sonaria(), {"--com1", url}, "");
  EXPECT_EQ(net.exitCode, 2);
  EXPECT_EQ(net.err.find("sonaria: cannot connect COM1 to " + url), 0u) << net.err;
  EXPECT_EQ(net.err.find("network lines need"), std::string::npos) << net.err;

  // Without the TLS module, a plain line is all there is; TLS says what is missing.
  const std::string tlsUrl = "rfc2217s://127.0.0.1:" + port;
  const auto tls = RunProgram(copies.sonaria(), {"--com1", tlsUrl}, "");
  EXPECT_EQ(tls.exitCode, 2);
  EXPECT_EQ(tls.err, "sonaria: cannot connect COM1 to " + tlsUrl + ": TLS needs " +
                         copies.notInstalled("sonaria-tls.so") + "\n");
  const std::vector<std::string> serveTls = {
      "--listen", "0", "--tls-cert", copies.root + "/none.pem", "--tls-key", copies.root + "/none.key"};
  // A server that cannot serve TLS ends with 1, whatever stops it.
  const auto listen = RunProgram(copies.sim(), serveTls, "");
  EXPECT_EQ(listen.exitCode, 1);
  EXPECT_NE(listen.err.find("TLS needs sonaria-tls.so, which is not installed"), std::string::npos) << listen.err;

  fs::copy_file(built / "sonaria-tls.so", dir / "sonaria-tls.so");
  const auto tlsThere = RunProgram(copies.sonaria(), {"--com1", tlsUrl}, "");
  EXPECT_EQ(tlsThere.exitCode, 2);
  EXPECT_EQ(tlsThere.err.find("sonaria: cannot connect COM1 to " + tlsUrl), 0u) << tlsThere.err;
  EXPECT_EQ(tlsThere.err.find("needs"), std::string::npos) << tlsThere.err;
  const auto listenThere = RunProgram(copies.sim(), serveTls, "");
  EXPECT_EQ(listenThere.exitCode, 1);
  EXPECT_NE(listenThere.err.find("cannot read the certificate file " + copies.root + "/none.pem"), std::string::npos)
      << listenThere.err;
}

}  // namespace
