/*
 * Follows one descriptor through moves, release and reset of UniqueFd, asking the kernel after
 * each stage whether it is still open.
 */
#include "utils/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace qv::utils {
namespace {

// F_GETFD changes nothing and fails on a closed descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesExactlyOnceWhateverHappensToTheOwner) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    UniqueFd third;
    third = std::move(second);
    third = std::move(third);  // self-move keeps the descriptor
    EXPECT_TRUE(is_open(raw));
    EXPECT_EQ(third.get(), raw);
  }
  // Asked before anything else is opened, since the kernel would hand out the same number again.
  EXPECT_FALSE(is_open(raw));

  int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd owner(other);
  EXPECT_EQ(owner.release(), other);
  // The owner is empty after release, so this closes nothing.
  owner.reset();
  EXPECT_TRUE(is_open(other));
  owner.reset(other);
  owner.reset(other);  // the same descriptor again is not closed
  EXPECT_TRUE(is_open(other));
  owner.reset();
  EXPECT_FALSE(is_open(other));
}

}  // namespace
}  // namespace qv::utils
