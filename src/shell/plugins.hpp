// The shell's plug-ins that the application registers besides window state
// and the updater: single instance, opener, message dialogs and process.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace talvo::shell {

// Called on a worker, one call per later copy, in the order they connected.
using SecondInstanceCallback =
    std::function<void(const AppHandle& app, std::vector<std::string> args, std::string cwd)>;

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
