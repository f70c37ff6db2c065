// Feeds every file of a target's corpus to the target, so the ordinary build
// (gcc, and the sanitizer build in CI) runs what the fuzzer found worth keeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

int FuzzReply(const uint8_t* data, size_t size);
int FuzzCdProtocol(const uint8_t* data, size_t size);
int FuzzParseField(const uint8_t* data, size_t size);
int FuzzConsole(const uint8_t* data, size_t size);
int FuzzOptions(const uint8_t* data, size_t size);
int FuzzTraceReader(const uint8_t* data, size_t size);
int FuzzTelnet(const uint8_t* data, size_t size);

namespace {

using Target = int (*)(const uint8_t*, size_t);

struct Replay {
  const char* corpus;
  Target target;
};

void PrintTo(const Replay& r, std::ostream* os) { *os << r.corpus; }

class FuzzCorpus : public ::testing::TestWithParam<Replay> {};

TEST_P(FuzzCorpus, EveryFileRunsCleanly) {
  const std::filesystem::path dir = std::filesystem::path(SONARIA_FUZZ_CORPUS) / GetParam().corpus;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no seed in " << dir;
  // The empty input too: every target must take it.
  EXPECT_EQ(GetParam().target(nullptr, 0), 0);
  for (const auto& file : files) {
    std::ifstream f(file, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    SCOPED_TRACE(file.filename().string());
    // A broken check aborts the whole test binary with the file's name on stderr.
    std::fprintf(stderr, "%s\n", file.string().c_str());
    EXPECT_EQ(GetParam().target(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus,
                         ::testing::Values(Replay{"reply", FuzzReply}, Replay{"cd_protocol", FuzzCdProtocol},
                                           Replay{"parse_field", FuzzParseField}, Replay{"console", FuzzConsole},
                                           Replay{"options", FuzzOptions}, Replay{"trace_reader", FuzzTraceReader},
                                           Replay{"telnet", FuzzTelnet}),
                         [](const auto& test) { return std::string(test.param.corpus); });

}  // namespace
