/*
 * Drives kolva::UniqueHandle with int handles and a closer that records every value it closes in a
 * shared Closes list. Each test can then check exactly which values were closed, and in what
 * order, after moves, releases, resets and scope exits.
 */
#include "base/unique_handle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Handles are numbers; 0 holds nothing and 99 names no handle either. Closing 13 throws.
struct Closes {
  std::vector<int> closed;
};
// The closer carries a pointer to the shared list, so every owner built with it records into the
// same Closes.
struct RecordingTraits {
  using Handle = int;
  static constexpr int none = 0;
  static bool is_open(int handle) { return handle != none && handle != 99; }
  void close(int handle) const {
    closes->closed.push_back(handle);
    if (handle == 13) throw std::runtime_error("close failed");
  }
  Closes* closes = nullptr;
};
using Owner = kolva::UniqueHandle<RecordingTraits>;

TEST(UniqueHandle, ClosesOnceWhateverPathTheHandleTakes) {
  Closes closes;
  {
    Owner first(7, {&closes});
    Owner second(std::move(first));  // the move carries the closer along
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), 7);
    Owner third(8, {&closes});
    third = std::move(second);  // closes 8, takes 7
    EXPECT_THAT(closes.closed, ElementsAre(8));
    Owner handed(9, {&closes});
    EXPECT_EQ(handed.release(), 9);
    EXPECT_FALSE(handed);
  }
  // 7 is closed once, by third. The moved-from owners and the released one close nothing.
  EXPECT_THAT(closes.closed, ElementsAre(8, 7));
}

TEST(UniqueHandle, ValuesThatNameNoHandleAreNeverClosed) {
  Closes closes;
  {
    Owner none(0, {&closes});
    Owner invalid(99, {&closes});
    EXPECT_FALSE(none);
    EXPECT_FALSE(invalid);
    EXPECT_EQ(invalid.get(), 99);
    // reset on 99 closes nothing, because is_open rejects that value.
    invalid.reset();
    Owner empty;
  }
  EXPECT_THAT(closes.closed, IsEmpty());
}

TEST(UniqueHandle, ResetThatThrowsLeavesTheOwnerEmpty) {
  Closes closes;
  Owner owner(13, {&closes});
  // 13 is recorded before the throw, so the list shows the attempt was made exactly once.
  EXPECT_THROW(owner.reset(), std::runtime_error);
  EXPECT_FALSE(owner);
  owner.reset();
  EXPECT_THAT(closes.closed, ElementsAre(13));
}

}  // namespace
