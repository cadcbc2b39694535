// Root reads and writes past permission bits; a test that makes a file unreadable for a moment
// takes that power away from its thread for a while, so the file is unreadable for root too.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv::testing {

// Drops, for the calling thread and the life of the object, the capabilities by which root
// reads and writes past permission bits; an account without them keeps what it had.
class ObeyPermissionBits {
 public:
  ObeyPermissionBits() {
    EXPECT_EQ(::syscall(SYS_capget, &header_, saved_), 0);
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    dropped[0].effective &= ~(CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH));
    EXPECT_EQ(::syscall(SYS_capset, &header_, dropped), 0);
  }
  ~ObeyPermissionBits() { ::syscall(SYS_capset, &header_, saved_); }
  ObeyPermissionBits(const ObeyPermissionBits&) = delete;
  ObeyPermissionBits& operator=(const ObeyPermissionBits&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

}  // namespace qv::testing
