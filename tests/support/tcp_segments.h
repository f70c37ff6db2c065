#pragma once
// How a TCP connection's data arrived: segments, not bytes.
#include <cstdint>

namespace testing_support {

// Segments with data the socket `fd` has received so far, or -1 where the
// kernel does not tell.
int64_t DataSegmentsIn(int fd);

}  // namespace testing_support
