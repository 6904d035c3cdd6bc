#include "pkg/image/net/sysconfig.h"

namespace net {

std::mutex sysNetConfigMtx;

namespace {
protocol::NetConfigSpec sysNetConfig;
}

void SetSysNetConfig(const protocol::NetConfigSpec& spec) {
  std::lock_guard<std::mutex> lock(sysNetConfigMtx);
  sysNetConfig = spec;
}

protocol::NetConfigSpec GetSysNetConfig() {
  std::lock_guard<std::mutex> lock(sysNetConfigMtx);
  return sysNetConfig;
}

}  // namespace net
