// The shell's plug-ins that the application registers besides window state
// and the updater: single instance (hand-over only between processes of one
// user, in that user's private runtime folder, with the launcher's activation
// token passed on), opener, dialogs and process.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/app.hpp"

namespace talvo::shell {

// Called on a worker, one call per later copy, in the order they connected.
using SecondInstanceCallback =
    std::function<void(const AppHandle& app, std::vector<std::string> args, std::string cwd)>;

// What a later copy hands over: its working folder, its arguments (the first
// is its program path) and the token its launcher gave it for raising a
// window.
struct Handover {
  std::string cwd;
  std::vector<std::string> args;
  // The token its launcher gave it for raising a window; empty: none.
  std::string activation_token = {};
  friend bool operator==(const Handover&, const Handover&) = default;
};

// The message on the wire: working folder, two NUL bytes, arguments joined by
// NUL. With a token, that is preceded by "talvo:activation", two NUL bytes,
// the token and one NUL byte (an older running copy still reads a hand-over).
// A token that is not printable text of at most 1 KiB is left out.
std::string encode_handover(const Handover& handover);
// nullopt when the text lacks the separator after the working folder (or the
// end of the token); a token that could not have been sent is dropped.
std::optional<Handover> parse_handover(std::string_view message);

// The user's private runtime folder: $XDG_RUNTIME_DIR when it is set (it must
// be a directory of ours that nobody else may enter), otherwise
// talvo-instance, made with mode 0700, in the cache folder ($XDG_CACHE_HOME
// when absolute, else ~/.cache, links followed) when no other user can write
// to the cache folder or rename anything on the way to it. A group-writable
// folder counts as safe when nobody else belongs to its group. An error when
// neither is safe.
Result<std::filesystem::path> private_runtime_dir();
// The channel's socket: the identifier with "." and "-" turned into "_",
// then "_si.sock", in the private runtime folder. A folder too deep for a
// socket address is reached through a descriptor of it.
Result<std::filesystem::path> single_instance_socket_path(std::string_view identifier);

class SingleInstancePlugin : public Plugin {
 public:
  // Takes the launcher's activation token (XDG_ACTIVATION_TOKEN, else
  // DESKTOP_STARTUP_ID) now, before the toolkit starts, and removes
  // XDG_ACTIVATION_TOKEN from the environment so no child inherits it.
  // The running copy hands a later copy's token to the backend
  // (Backend::set_activation_token) for the callback's focus request.
  explicit SingleInstancePlugin(SecondInstanceCallback callback);
  ~SingleInstancePlugin() override;
  std::string_view name() const override { return "single-instance"; }
  // Hands over and exits 0 when another copy runs; otherwise listens.
  Status setup(const AppHandle& app) override;
  // Stops listening and removes the socket so a new process can take over.
  void on_exit() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Open a URL with the system handler: AppHandle::open_url.
class OpenerPlugin : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
};

// Message dialogs: AppHandle::show_dialog.
class DialogPlugin : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
};

// Registered only; nothing calls it.
class ProcessPlugin : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
};

}  // namespace talvo::shell
