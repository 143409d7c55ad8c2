// The process entry on Linux: the arguments are already UTF-8 (or whatever bytes they are).
#include "platform/os_handles.hpp"
#include "platform/program_entry.hpp"

int main(int argc, char** argv) {
  // Before anything else: the usual desktop soft limit of 1024 would bound the connections served.
  // A refusal leaves the limit as it is; the service keeps its caps below whatever limit holds.
  (void)nudgelet::platform::raise_descriptor_limit();
  nudgelet::platform::program_entry(std::vector<std::string>(argv, argv + argc));
}
