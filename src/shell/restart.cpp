#include "shell/restart.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace talvo::shell {

namespace {
std::string g_exe;
std::vector<std::string> g_args;
}  // namespace

void remember_process_arguments(int argc, char** argv) {
  // The path is resolved now: after an update the same path holds the new
  // program, while /proc/self/exe keeps pointing at the replaced file.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  g_exe = ec ? std::string(argc > 0 ? argv[0] : "") : exe.string();
  g_args.assign(argv, argv + argc);
}

const std::vector<std::string>& process_arguments() { return g_args; }

void restart_process() {
  std::vector<char*> argv;
  std::string arg0 = g_args.empty() ? g_exe : g_args[0];
  argv.push_back(arg0.data());
  for (size_t i = 1; i < g_args.size(); ++i) argv.push_back(g_args[i].data());
  argv.push_back(nullptr);

  // The new process starts clean: none of this one's descriptors beyond the
  // standard three (toolkit connections, sockets, files the plug-ins had
  // open), no blocked signals and no inherited signal dispositions.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::fflush(nullptr);
  pid_t pid;
  // A failed start leaves nothing to do but end this process as asked.
  (void)posix_spawn(&pid, g_exe.c_str(), &actions, &attr, argv.data(), environ);
  std::_Exit(0);
}

}  // namespace talvo::shell
