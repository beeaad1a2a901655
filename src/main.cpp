// Program entry: makes the process safe to run (descriptors 0-2 open, no
// SIGPIPE, the main thread named), then hands over to start-up.
#include "app/program_entry.hpp"

int main(int argc, char** argv) { talvo::program_entry(argc, argv); }
