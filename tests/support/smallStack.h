// Runs a piece of a test on a thread with a small stack, to show that a walk
// over a deep tree keeps its own stack instead of one frame per level.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace QorTest {

// Runs `work` on a thread with a stack of `bytes` and waits for it.
inline void RunOnSmallStack(size_t bytes, const std::function<void()>& work)
{
   pthread_attr_t attr;
   ASSERT_EQ(pthread_attr_init(&attr), 0);
   ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
   pthread_t thread;
   auto run = [](void* arg) -> void* {
      (*static_cast<const std::function<void()>*>(arg))();
      return nullptr;
   };
   ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
   ASSERT_EQ(pthread_join(thread, nullptr), 0);
   pthread_attr_destroy(&attr);
}

} // namespace QorTest
