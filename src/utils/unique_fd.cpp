/*
 * A move or release leaves -1 behind, so the object that gave its descriptor away has nothing left
 * to close.
 */
#include "utils/unique_fd.h"

#include <unistd.h>

#include <utility>

namespace qv::utils {

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held keeps it open.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

}  // namespace qv::utils
