// The administrator step of an update, which the installed program runs as
// root through pkexec: one exact argument; the bundle taken from the
// program's own location, never from the caller; the signature and the
// archive read once from standard input and verified with the built-in key
// before anything touches the disk; one step at a time per installed
// folder, for a release newer than the one installed; then the same unpack
// and swap as an installation by the user, so root installs nothing the
// user could still change, nothing writable by others, and never a set-user
// or set-group bit.
#pragma once
#include <atomic>
#include <cstdint>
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

// The signature (base64 of the minisign file) as the one line the request
// carries: what reading base64 skips (base64_skipped) is taken out, so a
// signature wrapped in lines reads the same on both paths.
std::string privileged_signature_line(std::string_view signature);

// What the step reads on standard input: the signature line, a line feed,
// then the archive's bytes.
std::vector<std::string_view> privileged_request(std::string_view signature_line, std::string_view archive);

// A request as the step holds it: read once, into memory of its own sized
// from its descriptor (a file's size; for a pipe, a reservation of the bound
// that only what arrives occupies).
class HeldRequest {
 public:
  HeldRequest() = default;
  HeldRequest(HeldRequest&& o) noexcept;
  HeldRequest& operator=(HeldRequest&& o) noexcept;
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;
  ~HeldRequest();

  std::string_view bytes() const { return {static_cast<const char*>(map_), size_}; }

 private:
  friend Result<HeldRequest> read_privileged_request(int fd, std::uint64_t bound, const std::atomic<bool>* stop);
  void* map_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t size_ = 0;
};

// Reads `fd` to its end. Refused: more than `bound` bytes, a file that grows
// while it is read, a read that fails, and a set `stop` (looked at while the
// input is awaited, so a signal ends a step whose input never comes).
Result<HeldRequest> read_privileged_request(int fd, std::uint64_t bound, const std::atomic<bool>* stop);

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
// process's user) can change the way to the program, takes the step's lock
// beside the installed folder (one step at a time, waiting for one under
// way), checks that the installed folder is the application folder of
// `identifier` with a marker only root can change, and that the archive's
// release is of the same program and newer, then installs in place. A set
// `stop` ends the wait for the lock as it ends the unpack.
PrivilegedOutcome privileged_install(std::string_view request, const std::filesystem::path& program,
                                     std::string_view pubkey_base64, std::string_view identifier,
                                     std::shared_ptr<InstallOps> ops, std::shared_ptr<InstallStop> stop);

// The whole step as the program's entry runs it: reads standard input (up to
// the unpack bound), takes the program from /proc/self/exe, lets SIGTERM,
// SIGINT and SIGHUP stop the unpack (its staging folder goes with it),
// writes the reason of a failure on standard output. Gives the exit status.
int run_privileged_install(std::string_view pubkey_base64, std::string_view identifier);

}  // namespace talvo::updater
