// The library cannot be loaded: every call fails cleanly instead of crashing.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "pkg/curlload/curlload.h"

namespace {

// The process id makes a clash with an installed library unlikely. Without a slash in the name,
// dlopen searches its usual library directories and finds nothing.
const std::string missingName = "libcurl-missing-" + std::to_string(getpid()) + ".so.4";
// Named before any test, once every global has its first value (the name's own may be given after
// this file's globals): no libcurl call can come earlier.
struct MissingLibrary : ::testing::Environment {
  void SetUp() override { curlload::LibraryName = missingName; }
};
// Registration happens while globals are initialised, ahead of RUN_ALL_TESTS. GoogleTest takes
// ownership of the object and deletes it; the variable exists only to make the call run.
const auto* const named = ::testing::AddGlobalTestEnvironment(new MissingLibrary);

TEST(CurlLoadMissing, LoadReportsTheLibrary) {
  ASSERT_EQ(curlload::LibraryName, missingName);
  errors::Error err = curlload::Load();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("cannot load " + missingName), std::string::npos) << err.Text();
  // Load goes through std::call_once, so this second call does not try dlopen again but returns
  // the stored error.
  EXPECT_TRUE(curlload::Load()) << "the outcome of the first attempt stays";
}

// Holds whether or not the previous test ran: the first call here triggers the failed load if
// nothing has done so yet.
TEST(CurlLoadMissing, EveryCallFailsCleanly) {
  EXPECT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_init(), nullptr);
  EXPECT_EQ(curl_multi_init(), nullptr);
  EXPECT_EQ(curl_url(), nullptr);
  EXPECT_EQ(curl_slist_append(nullptr, "A: b"), nullptr);

  auto* e = reinterpret_cast<CURL*>(0x1);  // never dereferenced without the library
  auto* m = reinterpret_cast<CURLM*>(0x1);
  auto* u = reinterpret_cast<CURLU*>(0x1);
  // The setter returns before it touches its variadic arguments, so the kind of value passed makes
  // no difference.
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_URL, "http://h/"), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(1)), CURLE_FAILED_INIT);
  long code = 0;
  EXPECT_EQ(curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_perform(e), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_pause(e, CURLPAUSE_CONT), CURLE_FAILED_INIT);
  // Even CURLE_OK gets the wrapper's fixed text, since the library's own messages are out of
  // reach.
  EXPECT_NE(curl_easy_strerror(CURLE_OK), nullptr);
  EXPECT_EQ(curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 1L), CURLM_BAD_HANDLE);
  EXPECT_EQ(curl_multi_add_handle(m, e), CURLM_BAD_HANDLE);
  EXPECT_EQ(curl_multi_remove_handle(m, e), CURLM_BAD_HANDLE);
  int n = 0;
  EXPECT_EQ(curl_multi_perform(m, &n), CURLM_BAD_HANDLE);
  EXPECT_EQ(curl_multi_poll(m, nullptr, 0, 0, nullptr), CURLM_BAD_HANDLE);
  EXPECT_EQ(curl_multi_info_read(m, &n), nullptr);
  EXPECT_EQ(curl_multi_cleanup(m), CURLM_BAD_HANDLE);
  char* part = nullptr;
  EXPECT_EQ(curl_url_set(u, CURLUPART_URL, "http://h/", 0), CURLUE_BAD_HANDLE);
  EXPECT_EQ(curl_url_get(u, CURLUPART_HOST, &part, 0), CURLUE_BAD_HANDLE);
  // The output pointer is left as it was, so a caller has nothing to free after the failure.
  EXPECT_EQ(part, nullptr);
  // These return nothing to check. Getting past them shows that the fake handles were not
  // followed.
  curl_easy_reset(e);
  curl_easy_cleanup(e);
  curl_url_cleanup(u);
  curl_slist_free_all(nullptr);
  curl_free(nullptr);
}

}  // namespace
