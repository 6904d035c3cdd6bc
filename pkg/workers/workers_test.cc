#include "pkg/workers/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/task/task.h"
#include "test/task/threads.h"

namespace workers {
namespace {

using namespace std::chrono_literals;

TEST(Pool, TasksReuseThreadsWithinTheBusyLimit) {
  tasktest::ThreadStarts starts;
  Pool pool({.busy = 2, .waiting = 1, .idle = 10min});
  // One after another: the thread of the first runs them all.
  for (int i = 0; i < 50; ++i) {
    std::promise<void> done;
    ASSERT_FALSE(pool.Run([&] { done.set_value(); }));
    done.get_future().wait();
  }
  EXPECT_LE(starts.count(), 2);

  // Beyond the busy limit tasks wait for a thread, and each runs once one is free.
  std::counting_semaphore<> release(0);
  std::atomic<int> ran{0};
  std::promise<void> all;
  const int n = 20;
  for (int i = 0; i < n; ++i) {
    ASSERT_FALSE(pool.Run([&] {
      release.acquire();
      if (++ran == n) all.set_value();
    }));
  }
  EXPECT_LE(starts.count(), 2);
  release.release(n);
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_LE(starts.count(), 2);
}

// Tasks waiting on their peers leave the busy threads to others, up to their own limit.
TEST(Pool, WaitingTasksDoNotKeepOthersFromAThread) {
  tasktest::ThreadStarts starts;
  Pool pool({.busy = 1, .waiting = 1, .idle = 10min});
  std::binary_semaphore peer(0);
  std::promise<bool> waited, refused;
  std::promise<void> quick, first;
  ASSERT_FALSE(pool.Run([&] {
    {
      Pool::Waiting w(pool);
      waited.set_value(w.ok());
      peer.acquire();
    }
    first.set_value();
  }));
  ASSERT_TRUE(waited.get_future().get());
  // The one busy place is free again: these run while the first still waits.
  ASSERT_FALSE(pool.Run([&] {
    Pool::Waiting w(pool);
    refused.set_value(!w.ok());
  }));
  ASSERT_FALSE(pool.Run([&] { quick.set_value(); }));
  EXPECT_TRUE(refused.get_future().get()) << "a second wait within a limit of one";
  EXPECT_EQ(quick.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_LE(starts.count(), 2);
  peer.release();
  first.get_future().wait();
}

// A task run on the caller's thread counts as one of the pool's: a task handed over meanwhile
// waits for the busy place, and gets it once the caller's task ends. When the caller may not
// block, the task goes to a thread of the pool; without room (idle threads count), the caller is
// not even asked.
TEST(Pool, RunHereRunsOnTheCallerWithinTheBusyLimit) {
  Pool pool({.busy = 1, .waiting = 1, .idle = 10min});
  const auto self = std::this_thread::get_id();
  std::atomic<int> asked{0};
  auto may = [&](bool answer) {
    return [&asked, answer] {
      ++asked;
      return answer;
    };
  };

  std::atomic<bool> callerRuns{false}, overlapped{false};
  std::promise<void> queuedRan;
  std::thread::id ranOn;
  ASSERT_FALSE(pool.RunHere(
      [&] {
        ranOn = std::this_thread::get_id();
        callerRuns = true;
        ASSERT_FALSE(pool.Run([&] {
          overlapped = callerRuns.load();
          queuedRan.set_value();
        }));
        std::this_thread::sleep_for(50ms);  // room for the handed-over task to run too early
        callerRuns = false;
      },
      may(true)));
  EXPECT_EQ(ranOn, self);
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(queuedRan.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(overlapped) << "two tasks ran within a busy limit of one";

  // A fresh pool, with room: the caller may not block, so a thread of the pool runs it. That
  // thread, idle now, fills the busy limit of one: the next task is handed to it unasked.
  Pool other({.busy = 1, .waiting = 1, .idle = 10min});
  for (int want : {2, 2}) {
    std::promise<std::thread::id> pooled;
    ASSERT_FALSE(other.RunHere([&] { pooled.set_value(std::this_thread::get_id()); }, may(false)));
    EXPECT_NE(pooled.get_future().get(), self);
    EXPECT_EQ(asked, want);
  }
}

TEST(Pool, ATaskThatGetsNoThreadIsNotRun) {
  auto saved = task::NewThread;
  task::NewThread = [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  Pool pool({});
  bool ran = false;
  errors::Error err = pool.Run([&] { ran = true; });
  task::NewThread = saved;
  EXPECT_TRUE(err);
  EXPECT_FALSE(ran);
  std::promise<void> done;
  ASSERT_FALSE(pool.Run([&] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace workers
