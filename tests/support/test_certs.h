#pragma once
// Throwaway certificates for a TLS test, made by make_test_certs.sh in a
// folder of their own that goes with the object.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace testing_support {

class TestCerts {
 public:
  TestCerts() {
    char dirTemplate[] = "/tmp/sonaria-certs-XXXXXX";
    if (mkdtemp(dirTemplate)) dir_ = dirTemplate;
    const std::string script = std::string(SONARIA_SOURCE_DIR) + "/tests/support/make_test_certs.sh";
    made_ = !dir_.empty() && std::system(("sh '" + script + "' '" + dir_ + "'").c_str()) == 0;
  }
  ~TestCerts() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;
  bool made() const { return made_; }
  // The file `name` ("ca.pem", "server.key") among them.
  std::string operator[](const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool made_ = false;
};

}  // namespace testing_support
