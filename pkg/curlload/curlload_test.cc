#include "pkg/curlload/curlload.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// /proc/self/maps lists the path of each mapped file. The leading slash and the cut after ".so"
// match a versioned name such as "/usr/lib/libcurl.so.4" but not a variant such as
// "/libcurl-gnutls.so.4". An unreadable maps file yields an empty string, hence false.
bool LibcurlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream s;
  s << maps.rdbuf();
  return s.str().find("/libcurl.so") != std::string::npos;
}

// Taken before main and before any test made a libcurl call.
const bool mappedAtStart = LibcurlMapped();

TEST(CurlLoad, LibraryIsMappedByTheFirstCallOnly) {
  EXPECT_FALSE(mappedAtStart) << "libcurl was loaded at program start";
  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(LibcurlMapped());
  EXPECT_FALSE(curlload::Load());
  curl_url_cleanup(u);
}

TEST(CurlLoad, UrlPartsRoundTrip) {
  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "https://Registry.example:5000/v2/a/b?x=1", 0), CURLUE_OK);
  // A relative URL is resolved against the one the handle already holds: from /v2/a/b the
  // directory is /v2/a/, ".." leads to /v2/, and the result is /v2/c/d. The old query goes, while
  // host and port stay.
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "../c/d", 0), CURLUE_OK);
  char* url = nullptr;
  char* port = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_URL, &url, 0), CURLUE_OK);
  EXPECT_STREQ(url, "https://Registry.example:5000/v2/c/d");
  curl_free(url);
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "https://h/", 0), CURLUE_OK);
  ASSERT_EQ(curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT), CURLUE_OK);
  EXPECT_STREQ(port, "443");
  curl_free(port);
  curl_url_cleanup(u);
  CURLU* fresh = curl_url();
  // A fresh handle has no base URL to resolve against, so the same kind of relative input is
  // refused here.
  EXPECT_EQ(curl_url_set(fresh, CURLUPART_URL, "relative/path", 0), CURLUE_BAD_SCHEME);
  curl_url_cleanup(fresh);
}

// A write callback must return the number of bytes it was given; any other count makes libcurl
// abort the transfer. ud is whatever CURLOPT_WRITEDATA was set to, so that option has to point to
// a std::string.
size_t Collect(char* p, size_t sz, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  return sz * n;
}

// One option of every value kind reaches libcurl intact: a string, a list, a long, a function,
// an object pointer and a 64-bit offset; the info getter fills pointers of several types.
TEST(CurlLoad, OptionsOfEveryKindAndInfoReachTheLibrary) {
  std::string path = "/tmp/curlload-" + std::to_string(getpid()) + ".txt";
  {
    // The inner scope closes the stream, which flushes the bytes to disk before libcurl opens the
    // file.
    std::ofstream f(path);
    f << "0123456789";
  }
  CURL* e = curl_easy_init();
  ASSERT_NE(e, nullptr);
  std::string body;
  std::string url = "file://" + path;
  curl_slist* headers = curl_slist_append(nullptr, "X-Unused: 1");
  ASSERT_NE(headers, nullptr);
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "file"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Collect), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_WRITEDATA, &body), CURLE_OK);
  // Skipping 4 of the 10 bytes leaves "456789", which is why the download size below is 6. The
  // cast matters because a variadic argument is not converted: the forwarder reads a curl_off_t
  // for this option range.
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(4)), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(e), CURLE_OK);
  EXPECT_EQ(body, "456789");

  curl_off_t size = -1;
  char* effective = nullptr;
  long code = -1;
  EXPECT_EQ(curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
  EXPECT_EQ(size, 6);
  // The returned string belongs to the handle, so it is not freed here and must be read before the
  // reset or cleanup.
  EXPECT_EQ(curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
  EXPECT_STREQ(effective, url.c_str());
  EXPECT_EQ(curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(code, 0);

  // A long option's value decides the outcome: a refused protocol fails the transfer.
  curl_easy_reset(e);
  // The reset dropped every option, so the URL has to be set again before the second transfer.
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http"), CURLE_OK);
  EXPECT_EQ(curl_easy_perform(e), CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_STREQ(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL), "Unsupported protocol");
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_SSLVERSION, 1000L), CURLE_BAD_FUNCTION_ARGUMENT);

  // libcurl keeps the list pointer rather than a copy, so the list has to outlive the transfer
  // that uses it.
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  std::remove(path.c_str());
}

TEST(CurlLoad, MultiTransferRunsToCompletion) {
  std::string path = "/tmp/curlload-multi-" + std::to_string(getpid()) + ".txt";
  {
    std::ofstream f(path);
    f << "abc";
  }
  CURLM* m = curl_multi_init();
  CURL* e = curl_easy_init();
  ASSERT_NE(m, nullptr);
  ASSERT_NE(e, nullptr);
  std::string body, url = "file://" + path;
  EXPECT_EQ(curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 1L), CURLM_OK);
  // 9999 is still below CURLOPTTYPE_OBJECTPOINT (10000), so the forwarder passes the value as a
  // long and the refusal comes from libcurl itself.
  EXPECT_EQ(curl_multi_setopt(m, static_cast<CURLMoption>(CURLOPTTYPE_LONG + 9999), 1L), CURLM_UNKNOWN_OPTION);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  ASSERT_EQ(curl_multi_add_handle(m, e), CURLM_OK);
  // CURLE_FAILED_INIT doubles as the "not finished yet" marker that both the loop and the poll
  // below test.
  CURLcode result = CURLE_FAILED_INIT;
  // With at most 100 ms per poll, 100 rounds bound the waiting to about ten seconds, so a stuck
  // transfer fails the test instead of hanging it.
  for (int round = 0; round < 100 && result == CURLE_FAILED_INIT; ++round) {
    int running = 0, left = 0;
    ASSERT_EQ(curl_multi_perform(m, &running), CURLM_OK);
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    if (result == CURLE_FAILED_INIT) {
      ASSERT_EQ(curl_multi_poll(m, nullptr, 0, 100, nullptr), CURLM_OK);
    }
  }
  EXPECT_EQ(result, CURLE_OK);
  EXPECT_EQ(body, "abc");
  // The easy handle leaves the multi handle before either is cleaned up, the order libcurl asks
  // for.
  EXPECT_EQ(curl_multi_remove_handle(m, e), CURLM_OK);
  curl_easy_cleanup(e);
  EXPECT_EQ(curl_multi_cleanup(m), CURLM_OK);
  std::remove(path.c_str());
}

}  // namespace
