// An in-memory window shell for tests: a backend whose "main thread" is a
// dispatcher thread of its own, windows that record every request, an opener
// and dialogs that record what they were asked and answer as scripted, and
// menu operations that can be told to fail at a given call.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace talvo::test {

// One recorded call, e.g. {"main", "navigate", "https://talvo.app/home"}.
struct Call {
  std::string target;  // window label, "opener", "dialog", "backend"
  std::string op;
  std::string arg;
  friend bool operator==(const Call&, const Call&) = default;
};

class CallLog {
 public:
  void add(Call c);
  std::vector<Call> calls() const;
  std::vector<Call> of(const std::string& target) const;
  void clear();
  // Waits until pred holds for the log (or the time-out passes); true if it held.
  bool wait_for(const std::function<bool(const std::vector<Call>&)>& pred, int timeout_ms = 5000) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
};

class FakeWindow : public shell::Window {
 public:
  FakeWindow(std::string label, shell::WindowOptions options, std::shared_ptr<CallLog> log);
  const std::string& label() const override { return label_; }
  Status navigate(const net::Url& url) override;
  Status eval(const std::string& script) override;
  Status set_zoom(double factor) override;
  Result<net::Url> url() override;
  Status set_title(const std::string& title) override;
  Status unminimize() override;
  Status show() override;
  Status set_focus() override;

  // What the window was built with (handlers included), for tests to drive.
  shell::WindowOptions options;
  // Where set_focus takes the activation token it presents with (logged as
  // its argument); unset: none.
  std::function<std::string()> take_activation_token;
  // What url() answers; unset: an error.
  void set_current_url(std::optional<net::Url> url);

 private:
  std::string label_;
  std::shared_ptr<CallLog> log_;
  std::mutex mu_;
  std::optional<net::Url> current_;
};

class FakeMenuOps : public shell::MenuOps {
 public:
  // Makes the n-th operation (counting from 1, all kinds together) fail.
  std::optional<int> fail_at;
  int count = 0;
  Result<shell::CustomItem> custom_item(std::string id, std::string label, bool enabled,
                                        std::optional<std::string> accelerator) override;
  Result<shell::PredefinedItem> predefined_item(shell::PredefinedKind kind, std::string label,
                                                std::optional<shell::AboutInfo> about) override;
  Result<shell::Separator> separator() override;
  Result<shell::Submenu> submenu(std::string title, std::vector<shell::MenuEntry> items) override;
  Result<shell::MenuBar> menu_bar(std::vector<shell::Submenu> submenus) override;

 private:
  bool next_fails();
};

class FakeBackend : public shell::Backend {
 public:
  explicit FakeBackend(std::shared_ptr<CallLog> log);
  ~FakeBackend() override;

  Status init(const shell::AppHandle& app) override;
  bool is_main_thread() const override;
  void post_to_main(std::function<void()> fn) override;
  Result<std::shared_ptr<shell::Window>> build_window(const shell::AppHandle& app, shell::WindowOptions options) override;
  std::shared_ptr<shell::Window> find_window(std::string_view label) override;
  Status open_url(const std::string& url) override;
  bool show_message_dialog(const shell::MessageDialog& dialog) override;
  Status install_menu(const shell::MenuBar& bar) override;
  shell::MenuOps& menu_ops() override { return menu_ops_; }
  std::optional<std::filesystem::path> desktop_download_dir() const override { return desktop_downloads; }
  int run_loop(std::function<void()> on_ready) override;
  void request_exit(int code) override;
  void set_activation_token(std::string token) override;
  // What the next focus request presents with; taking it clears it.
  std::string take_activation_token();

  // Scripting.
  std::function<Status(const std::string& url)> open_url_result;           // default: success
  std::function<bool(const shell::MessageDialog&)> dialog_answer;          // default: false
  bool fail_build_window = false;
  std::optional<std::filesystem::path> desktop_downloads;  // default: the desktop names none
  std::optional<shell::MenuBar> installed_menu;
  std::vector<shell::MessageDialog> dialogs() const;
  std::shared_ptr<FakeWindow> fake_window(const std::string& label);
  void remove_window(const std::string& label);
  // Runs fn on the fake main thread and waits.
  void on_main(std::function<void()> fn);
  FakeMenuOps menu_ops_;

 private:
  void loop();
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
  std::thread::id main_id_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::vector<shell::MessageDialog> dialogs_;
  std::optional<int> exit_code_;
  std::condition_variable exit_cv_;
  std::string activation_token_;
};

// A fake application: core, backend and log, with states and an optional
// configuration record.
struct FakeShell {
  FakeShell();
  explicit FakeShell(config::AppConfig config);

  std::shared_ptr<CallLog> log;
  FakeBackend* backend;  // owned by core
  std::shared_ptr<shell::AppCore> core;

  shell::AppHandle app() const { return shell::AppHandle(core); }
  template <typename T>
  void manage(T value) {
    manage_ptr(std::make_shared<T>(std::move(value)));
  }
  template <typename T>
  void manage_ptr(std::shared_ptr<T> p) {
    std::lock_guard lk(core->state_mu);
    core->states[std::type_index(typeid(T))] = std::shared_ptr<void>(p, p.get());
  }
  // Adds a window labelled `label` as if the set-up step had built it.
  std::shared_ptr<FakeWindow> add_window(const std::string& label = "main");
};

}  // namespace talvo::test
