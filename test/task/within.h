// Test helper: work that must end within a time limit, without outliving its test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace tasktest {

// Runs fn on a thread of its own and returns once it has ended. When it has not ended within
// limit, the test binary ends at once with a failure naming the test and what: a worker left
// running would run into the tests after it.
inline void MustFinishWithin(std::chrono::seconds limit, const char* what, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  std::thread worker([done, fn = std::move(fn)] {
    fn();
    done->set_value();
  });
  if (f.wait_for(limit) == std::future_status::ready) {
    worker.join();
    return;
  }
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  std::fprintf(stderr, "%s.%s: not done within %lld s: %s; ending the test binary\n",
               test ? test->test_suite_name() : "?", test ? test->name() : "?", static_cast<long long>(limit.count()),
               what);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace tasktest
