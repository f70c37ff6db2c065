/*
 * Tests feed bytes with made-up times to a recorder and read its scratch file back as parsed
 * records. send and receive return the time of the last byte, so one call's result can be the next
 * one's start. Both forms of records go through text, which reads the whole file anew on each
 * call.
 */
#pragma once
// A recorder writing into a scratch file, and the records read back.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/time/clock.h"
#include "trace/reader.h"
#include "trace/recorder.h"

namespace testing_support {

class RecorderFixture : public ::testing::Test {
 protected:
  RecorderFixture() : file_(std::tmpfile()), clock(pc::Clock::Mode::Fast) {
    recorder =
        std::make_unique<trace::Recorder>(std::make_unique<trace::TraceFile>(fileno(file_), "scratch"), clock, false);
  }
  ~RecorderFixture() override { std::fclose(file_); }

  std::string text() const {
    std::string all;
    char buf[4096];
    for (off_t at = 0;;) {
      // pread takes its own offset and leaves the file position alone, so reading between two
      // writes does not move where the recorder writes next.
      const ssize_t n = pread(fileno(file_), buf, sizeof buf, at);
      if (n <= 0) return all;
      all.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }
  // Every line parsed; a line that does not parse fails the test.
  std::vector<trace::Record> records() const {
    std::vector<trace::Record> out;
    const std::string all = text();
    size_t start = 0, number = 0;
    while (start < all.size()) {
      const size_t nl = all.find('\n', start);
      EXPECT_NE(nl, std::string::npos) << "a last line without its end";
      // The EXPECT above does not stop the function. Without this break, nl + 1 would wrap to 0
      // and the loop would start over without end.
      if (nl == std::string::npos) break;
      trace::Record r;
      std::string error;
      EXPECT_TRUE(trace::ParseRecord(all.substr(start, nl - start), ++number, r, error)) << error;
      out.push_back(std::move(r));
      start = nl + 1;
    }
    return out;
  }
  // The records of one kind, in order.
  std::vector<trace::Record> records(trace::RecordKind kind) const {
    std::vector<trace::Record> out;
    for (auto& r : records())
      if (r.kind == kind) out.push_back(std::move(r));
    return out;
  }

  // Bytes on a line one character time apart (9600 baud: about 1.04 ms), from `at`.
  pc::Time send(int com, const std::vector<uint8_t>& bytes, pc::Time at, bool sent = true) {
    for (uint8_t b : bytes) {
      // Time moves on before the byte is recorded: three bytes from 0 get about 1.04, 2.08 and
      // 3.12 ms. No bytes give `at` back unchanged.
      at += pc::LineFormat{}.charTime();
      if (sent)
        recorder->line(com).sent(b, at);
      else
        recorder->line(com).received(b, at);
    }
    return at;
  }
  pc::Time receive(int com, const std::string& bytes, pc::Time at) {
    return send(com, std::vector<uint8_t>(bytes.begin(), bytes.end()), at, false);
  }

 private:
  FILE* file_;

 protected:
  pc::Clock clock;
  std::unique_ptr<trace::Recorder> recorder;
};

inline std::string Field(const trace::Record& r, const char* key) {
  const auto it = r.fields.find(key);
  return it == r.fields.end() ? std::string("<none>") : it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace testing_support
