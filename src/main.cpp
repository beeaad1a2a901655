// Program entry: the administrator step of an update when pkexec runs the
// program for it (checked first, before anything else starts); otherwise
// makes the process safe to run (descriptors 0-2 open, no SIGPIPE, the main
// thread named), then hands over to start-up.
#include "app/program_entry.hpp"
#include "updater/privileged.hpp"

int main(int argc, char** argv) {
  if (talvo::updater::is_privileged_install_call(argc, argv)) return talvo::privileged_install_entry();
  talvo::program_entry(argc, argv);
}
