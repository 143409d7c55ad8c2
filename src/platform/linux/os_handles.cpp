#include "platform/os_handles.hpp"

#include <fcntl.h>

#include <cerrno>

namespace nudgelet::platform {

support::Status keep_from_child_programs(std::intptr_t native) {
  const int fd = static_cast<int>(native);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return support::fail(support::Error::from_errno(errno));
  return {};
}

}  // namespace nudgelet::platform
