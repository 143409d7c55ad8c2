// The process entry on Linux: the arguments are already UTF-8 (or whatever bytes they are).
#include "platform/program_entry.hpp"

int main(int argc, char** argv) { nudgelet::platform::program_entry(std::vector<std::string>(argv, argv + argc)); }
