#include "platform/services.hpp"

// Each Linux backend registers itself in install_native_services as it is written.
namespace nudgelet::platform {

void install_native_services() {}

}  // namespace nudgelet::platform
