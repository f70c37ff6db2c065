#include "support/tcp_segments.h"

#include <linux/tcp.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <cstddef>

namespace testing_support {

// The kernel's count (glibc's struct tcp_info stops before it).
int64_t DataSegmentsIn(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in)
    return -1;
  return info.tcpi_data_segs_in;
}

}  // namespace testing_support
