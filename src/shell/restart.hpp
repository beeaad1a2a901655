// Starting the program anew: the same executable with this process's
// arguments, after the event loop ended and the plug-ins released what the
// new process needs (the single-instance channel). Exits 0; never returns.
#pragma once
#include <string>
#include <vector>

namespace talvo::shell {

// Records the executable path and arguments; called once at program start.
void remember_process_arguments(int argc, char** argv);
// The arguments recorded at start (the first is the program path).
const std::vector<std::string>& process_arguments();
[[noreturn]] void restart_process();

}  // namespace talvo::shell
