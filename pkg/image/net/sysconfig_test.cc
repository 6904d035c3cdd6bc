// The stored request holds what the last request needs, not the largest one ever stored.
#include "pkg/image/net/sysconfig.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator statistics (gcc ships no header for them).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace net {
namespace {

std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

TEST(SysNetConfig, StoringASmallRequestFreesTheLargeOne) {
  protocol::NetConfigSpec small;
  small.DNSServers = {"10.0.0.53"};
  small.DNSSearchDomains = {"a.example"};
  SetSysNetConfig(small);
  const std::size_t baseline = HeapInUse();
  {
    std::string body = "{\"DNSServers\":[";
    for (int i = 0; i < 100000; i++) body += strfmt::Format("%s\"10.%d.%d.%d\"", i ? "," : "", i >> 16, (i >> 8) & 255, i & 255);
    body += "],\"DNSSearchDomains\":[\"b.example\"],\"IfaceMapping\":[]}";
    protocol::NetConfigSpec big;
    ASSERT_FALSE(protocol::Decode(body, &big));
    ASSERT_EQ(big.DNSServers.size(), 100000u);
    SetSysNetConfig(big);
    EXPECT_EQ(GetSysNetConfig().DNSServers.size(), 100000u);
  }
  SetSysNetConfig(small);
  EXPECT_LT(HeapInUse(), baseline + 64 * 1024) << "baseline " << baseline;
  auto stored = GetSysNetConfig();
  EXPECT_EQ(stored.DNSServers, small.DNSServers);
  EXPECT_EQ(stored.DNSSearchDomains, small.DNSSearchDomains);
}

}  // namespace
}  // namespace net
