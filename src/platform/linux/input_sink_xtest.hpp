#pragma once
// The Linux input sink on Xlib + XTest: named virtual keys become keysyms, layout keys and
// Unicode text go through a temporary keysym on a spare keycode, the wheel is buttons 4 and 5,
// and the cursor is read with XQueryPointer and placed with XWarpPointer. The display named by
// DISPLAY is opened at first use (and again after it was lost).

#include <memory>

#include "platform/input_sink.hpp"
#include "support/error.hpp"

namespace nudgelet::platform::linux_backend {

class XTestInputSink : public InputSink {
 public:
  // Opens the display now if it is not open yet: "cannot open X display ..." when there is none
  // or it lacks the XTest extension.
  virtual support::Status connect() = 0;
};

std::unique_ptr<XTestInputSink> make_input_sink();

}  // namespace nudgelet::platform::linux_backend
