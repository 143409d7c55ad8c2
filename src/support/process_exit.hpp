#pragma once
// How the program's result ends the process: the exit status, the one "Error: " line on standard
// error, and the end itself. The entry ends this way, and so does an end that a toolkit forces
// from inside its own event handling.

#include "support/error.hpp"

namespace nudgelet::support {

// 0 for success; for an error 1, after writing "Error: " and the error's debug form as one line
// to standard error.
int exit_status(const Status& result);

// Flushes standard output (log lines) and standard error, then ends the process with `status`
// without running static destructors: a server thread that was told to stop may still be using
// them. An AddressSanitizer build first runs the leak check that the skipped exit hooks would
// have run: a leak is reported on standard error and ends the process with the sanitizer's exit
// code instead.
[[noreturn]] void exit_process(int status);

}  // namespace nudgelet::support
