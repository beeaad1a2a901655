// The program's entry: makes the process safe to run before anything else
// (standard descriptors open, no SIGPIPE, the main thread named), records the
// process arguments for a later restart, and hands the main thread to `run`;
// or, run by pkexec for an update, takes the administrator step alone.
#pragma once

namespace talvo {

// Opens whichever of descriptors 0-2 is closed on /dev/null, ignores SIGPIPE
// (a write to a closed socket then reports an error instead of ending the
// process) and names the calling thread "main".
void prepare_process();

// Called once from main(); never returns.
[[noreturn]] void program_entry(int argc, char** argv);

// Called from main() instead of program_entry when the command line asks for
// the administrator step of an update: the standard descriptors made safe,
// then the step with the built-in public key and identifier, and nothing of
// the window toolkit. Gives the exit status.
int privileged_install_entry();

}  // namespace talvo
