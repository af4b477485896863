#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "service/pubsub/rw_lock.h"

namespace service::pubsub {
namespace {

using namespace std::chrono_literals;

TEST(WriterPreferringRwLock, WaitingWriterHoldsBackNewReaders) {
  WriterPreferringRwLock lock;
  lock.lock_shared();
  ASSERT_TRUE(lock.try_lock_shared());  // readers share while no writer waits
  lock.unlock_shared();

  auto writer = std::async(std::launch::async, [&] {
    lock.lock();
    lock.unlock();
  });
  while (lock.writers_waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(lock.try_lock_shared()) << "a new reader overtook the waiting writer";
  EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);

  lock.unlock_shared();  // the last reader leaves: the writer goes first
  ASSERT_EQ(writer.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

}  // namespace
}  // namespace service::pubsub
