/*
 * Tests BorrowFlag as a reader-writer guard: shared holds stack and block writers, and an
 * exclusive hold blocks both readers and a second writer. Four racing threads are used to show
 * that the exclusive section is never entered by two threads at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "python/runtime/borrow.hpp"

namespace quelt::py {
namespace {

TEST(BorrowFlag, ReadersShareWritersExclude) {
    BorrowFlag flag;
    ASSERT_TRUE(flag.try_acquire_shared());
    ASSERT_TRUE(flag.try_acquire_shared());
    EXPECT_FALSE(flag.try_acquire_exclusive());
    flag.release_shared();
    flag.release_shared();
    ASSERT_TRUE(flag.try_acquire_exclusive());
    EXPECT_FALSE(flag.try_acquire_shared());
    EXPECT_FALSE(flag.try_acquire_exclusive());  // a re-entrant writer is refused too
    flag.release_exclusive();
    EXPECT_TRUE(flag.try_acquire_shared());
}

TEST(BorrowFlag, ConcurrentWritersNeverOverlap) {
    BorrowFlag flag;
    int inside = 0;
    int max_inside = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (!flag.try_acquire_exclusive()) continue;
                // inside and max_inside are plain ints touched only while the flag is held, so a
                // value above 1 would mean two holders overlapped; a failed try just skips that
                // round.
                max_inside = std::max(max_inside, ++inside);
                --inside;
                flag.release_exclusive();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(max_inside, 1);
}

}  // namespace
}  // namespace quelt::py
