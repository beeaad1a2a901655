#include "app/program_entry.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "app/run.hpp"
#include "shell/restart.hpp"
#include "talvo_settings.hpp"
#include "updater/privileged.hpp"

namespace talvo {

namespace {

void open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Inherited by a restarted copy on purpose: no close-on-exec.
    int opened = ::open("/dev/null", O_RDWR);
    // Without even /dev/null nothing later could report anything.
    if (opened == -1) std::abort();
    if (opened != fd) {
      if (::dup2(opened, fd) == -1) std::abort();
      ::close(opened);
    }
  }
}

}  // namespace

void prepare_process() {
  open_closed_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
  pthread_setname_np(pthread_self(), "main");
}

void program_entry(int argc, char** argv) {
  prepare_process();
  // Kept only for a restart after an update; the application itself never
  // reads its command line.
  shell::remember_process_arguments(argc, argv);
  run();
}

int privileged_install_entry() {
  // Descriptors 0-2 open first: otherwise a file the step opens could take
  // the number of standard error, and a message would land in it.
  open_closed_standard_descriptors();
  return updater::run_privileged_install(settings::updater_pubkey, settings::identifier);
}

}  // namespace talvo
