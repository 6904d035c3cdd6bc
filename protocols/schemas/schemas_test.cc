// The start-up registration of the three schemas: the Kubernetes objects they refer to first, then
// the pod statistics, log service and pod-agent schemas, each with its types before its descriptor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/protoruntime/registry.h"
#include "protocols/schemas/schemas.h"

namespace schemas {
namespace {

std::string package(const std::string& type) { return type.substr(0, type.find('.')); }

TEST(Register, ThreeSchemasInStartUpOrder) {
  Register();
  Register();  // once per process
  auto types = protoruntime::RegisteredTypes();
  // Runs of one package each, in this order.
  std::vector<std::string> runs;
  std::vector<std::size_t> counts;
  for (const auto& t : types) {
    if (runs.empty() || runs.back() != package(t)) {
      runs.push_back(package(t));
      counts.push_back(0);
    }
    ++counts.back();
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"k8s", "podstats", "wendle", "tessik"}));
  // 20 records and a map entry; 4 messages; 23 messages and 5 map entries.
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 21, 4, 28}));
  EXPECT_EQ(protoruntime::RegisteredFiles(),
            (std::vector<std::string>{"protocols/podstats/generated.proto", "protocols/wendle/wendle.proto",
                                      "protocols/tessik/tessik.proto"}));
  for (const auto& file : protoruntime::RegisteredFiles()) EXPECT_FALSE(protoruntime::FileDescriptor(file).empty());
}

}  // namespace
}  // namespace schemas
