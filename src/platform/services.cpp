/*
 * One function-local static Services, every pointer null until something installs backends.
 */
#include "platform/services.hpp"

namespace nudgelet::platform {

Services& services() {
  static Services instance;
  return instance;
}

}  // namespace nudgelet::platform
