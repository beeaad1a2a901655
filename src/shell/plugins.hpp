// The shell's plug-ins that the application registers besides window state
// and the updater: single instance (hand-over only between processes of one
// user, in that user's private runtime folder), opener, dialogs and process.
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

// What a later copy hands over: its working folder and its arguments (the
// first is its program path).
struct Handover {
  std::string cwd;
  std::vector<std::string> args;
  friend bool operator==(const Handover&, const Handover&) = default;
};

// The message on the wire: working folder, two NUL bytes, arguments joined by NUL.
std::string encode_handover(const Handover& handover);
// nullopt when the text lacks the separator after the working folder.
std::optional<Handover> parse_handover(std::string_view message);

// The user's private runtime folder: $XDG_RUNTIME_DIR when it is set (it must
// be a directory of ours that nobody else may enter), otherwise
// ~/.cache/talvo-instance, made with mode 0700, when the home and cache
// folders admit nobody else's entries. An error when neither is safe.
Result<std::filesystem::path> private_runtime_dir();
// The channel's socket: the identifier with "." and "-" turned into "_",
// then "_si.sock", in the private runtime folder.
Result<std::filesystem::path> single_instance_socket_path(std::string_view identifier);

class SingleInstancePlugin : public Plugin {
 public:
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
