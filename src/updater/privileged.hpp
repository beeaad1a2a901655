// The administrator step of an update, which the installed program runs as
// root through pkexec: one exact argument; the bundle taken from the
// program's own location, never from the caller; the signature and the
// archive read once from standard input and verified with the built-in key
// before anything touches the disk; then the same unpack and swap as an
// installation by the user, so root installs nothing the user could still
// change, and never a set-user or set-group bit.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "updater/install.hpp"

namespace talvo::updater {

// The one argument after the program path that asks for the step.
inline constexpr std::string_view privileged_install_argument = "--privileged-install";

// Whether the command line is exactly the program and that argument.
bool is_privileged_install_call(int argc, const char* const* argv);

// What the step writes on standard input: the signature (base64 of the
// minisign file, one line), a line feed, then the archive's bytes.
std::vector<std::string_view> privileged_request(std::string_view signature, std::string_view archive);

// The step's exit statuses besides 0 (installed). pkexec itself ends with
// 126 or 127 when rights are refused.
inline constexpr int privileged_refused = 2;  // nothing on disk changed: the request or the folders failed a check
inline constexpr int privileged_failed = 3;   // the installation failed; the message says where the old version is

struct PrivilegedOutcome {
  int status = 0;
  std::string message;  // why, for a status other than 0
};

// The step for the running program at `program`: splits `request`,
// verifies it with `pubkey_base64`, checks that no one but root (or this
// process's user) can change the way to the program, that the installed
// folder is the application folder of `identifier`, then installs in place.
PrivilegedOutcome privileged_install(std::string_view request, const std::filesystem::path& program,
                                     std::string_view pubkey_base64, std::string_view identifier,
                                     std::shared_ptr<InstallOps> ops, std::shared_ptr<InstallStop> stop);

// The whole step as the program's entry runs it: reads standard input (up to
// the unpack bound), takes the program from /proc/self/exe, lets SIGTERM,
// SIGINT and SIGHUP stop the unpack (its staging folder goes with it),
// writes the reason of a failure on standard output. Gives the exit status.
int run_privileged_install(std::string_view pubkey_base64, std::string_view identifier);

}  // namespace talvo::updater
