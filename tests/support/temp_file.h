/*
 * Creates an empty file with a unique name on construction and keeps only its path, so each read
 * or write opens the file afresh and sees what another program left there.
 */
#pragma once
// A scratch file in /tmp, removed again when it goes.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

class TempFile {
 public:
  TempFile() {
    // A writable array, because mkstemp replaces the X characters in place; path_ is copied
    // afterwards.
    char name[] = "/tmp/sonaria-test-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
  }
  ~TempFile() { unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  std::string read() const {
    std::ifstream f(path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(read());
    // A final newline adds no empty entry: "a\nb\n" gives two lines.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void write(const std::string& text) const { std::ofstream(path_, std::ios::trunc) << text; }

 private:
  std::string path_;
};

}  // namespace testing_support
