// Without a loadable libcurl, registry requests fail as transport failures instead of crashing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "pkg/curlload/curlload.h"
#include "pkg/image/imgregistry/imgregistry.h"

namespace imgregistry {
namespace {

// Named before any test, once every global has its first value (the name's own may be given after
// this file's globals): no libcurl call can come earlier.
struct MissingLibrary : ::testing::Environment {
  void SetUp() override { curlload::LibraryName = "libcurl-missing-" + std::to_string(getpid()) + ".so.4"; }
};
const auto* const named = ::testing::AddGlobalTestEnvironment(new MissingLibrary);

TEST(RegistryWithoutLibcurl, ResolveFailsAsANetworkError) {
  ASSERT_TRUE(curlload::LibraryName.starts_with("libcurl-missing-"));
  auto client = NewClient("", "", true, false, "", std::nullopt, "127.0.0.1:1/some/image:tag");
  auto [data, err] = client->ResolveImage(registryclient::Context{});
  ASSERT_TRUE(err);
  auto [type, msg] = ProtocolError(err);
  EXPECT_EQ(type, protocol::ErrorTypeNetwork) << msg;
  EXPECT_NE(msg.find("cannot load libcurl-missing-"), std::string::npos) << msg;

  // With extra trusted roots the client also asks libcurl for the system pool's file.
  auto withCAs = NewClient("", "", false, false, "not a certificate", std::nullopt, "127.0.0.1:1/some/image:tag");
  auto [data2, err2] = withCAs->ResolveImage(registryclient::Context{});
  ASSERT_TRUE(err2);
  EXPECT_EQ(ProtocolError(err2).first, protocol::ErrorTypeNetwork) << err2.Text();
}

}  // namespace
}  // namespace imgregistry
