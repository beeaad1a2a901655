/*
 * Implements in-memory test doubles whose effects all land in a shared CallLog that tests read or
 * block on. FakeBackend runs a private dispatcher thread that stands in for the main thread:
 * post_to_main queues work for it, and on_main posts work and then blocks until it has run.
 * Windows, the opener, dialogs and exit requests record themselves and answer as scripted through
 * public hooks. FakeMenuOps numbers menu operations and fails the one equal to fail_at. FakeShell
 * hands a new FakeBackend to a fresh AppCore and keeps a raw pointer for scripting.
 */
#include "support/fake_shell.hpp"

#include <chrono>
#include <future>
#include <sstream>
#include <utility>

namespace talvo::test {

// Notifies after releasing the lock so a woken waiter can take the mutex at once; all waiters are
// woken because each may test a different predicate.
void CallLog::add(Call c) {
  {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }
  cv_.notify_all();
}

std::vector<Call> CallLog::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<Call> CallLog::of(const std::string& target) const {
  std::lock_guard lk(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.target == target) out.push_back(c);
  return out;
}

void CallLog::clear() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

// The predicate runs under mu_ at the start and after each add, so it must not call back into this
// log, since std::mutex is not recursive; the result is the predicate's value when the wait ends.
bool CallLog::wait_for(const std::function<bool(const std::vector<Call>&)>& pred, int timeout_ms) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return pred(calls_); });
}

FakeWindow::FakeWindow(std::string label, shell::WindowOptions s, std::shared_ptr<CallLog> log)
    : options(std::move(s)), label_(std::move(label)), log_(std::move(log)) {}

Status FakeWindow::navigate(const net::Url& url) {
  log_->add({label_, "navigate", url.href()});
  return {};
}
Status FakeWindow::eval(const std::string& script) {
  log_->add({label_, "eval", script});
  return {};
}
Status FakeWindow::set_zoom(double factor) {
  std::ostringstream os;
  os << factor;
  log_->add({label_, "set_zoom", os.str()});
  return {};
}
// The call is logged even when it then fails; current_ is guarded because tests may set it from
// another thread.
Result<net::Url> FakeWindow::url() {
  log_->add({label_, "url", ""});
  std::lock_guard lk(mu_);
  if (!current_) return Error{"the current address cannot be read"};
  return *current_;
}
Status FakeWindow::set_title(const std::string& title) {
  log_->add({label_, "set_title", title});
  return {};
}
Status FakeWindow::unminimize() {
  log_->add({label_, "unminimize", ""});
  return {};
}
Status FakeWindow::show() {
  log_->add({label_, "show", ""});
  return {};
}
// With the backend's hook this empties the backend's stored token, so a second focus logs an empty
// argument.
Status FakeWindow::set_focus() {
  log_->add({label_, "set_focus", take_activation_token ? take_activation_token() : ""});
  return {};
}
void FakeWindow::set_current_url(std::optional<net::Url> url) {
  std::lock_guard lk(mu_);
  current_ = std::move(url);
}

// count advances only while fail_at is set, and only the call whose number equals it fails: with
// fail_at 3 the third operation of any kind fails and later ones succeed.
bool FakeMenuOps::next_fails() { return fail_at && ++count == *fail_at; }

Result<shell::CustomItem> FakeMenuOps::custom_item(std::string id, std::string label, bool enabled,
                                                   std::optional<std::string> accelerator) {
  if (next_fails()) return Error{"injected failure: custom item " + id};
  return MenuOps::custom_item(std::move(id), std::move(label), enabled, std::move(accelerator));
}
Result<shell::PredefinedItem> FakeMenuOps::predefined_item(shell::PredefinedKind kind, std::string label,
                                                           std::optional<shell::AboutInfo> about) {
  if (next_fails()) return Error{"injected failure: predefined item " + label};
  return MenuOps::predefined_item(kind, std::move(label), std::move(about));
}
Result<shell::Separator> FakeMenuOps::separator() {
  if (next_fails()) return Error{"injected failure: separator"};
  return MenuOps::separator();
}
Result<shell::Submenu> FakeMenuOps::submenu(std::string title, std::vector<shell::MenuEntry> items) {
  if (next_fails()) return Error{"injected failure: submenu " + title};
  return MenuOps::submenu(std::move(title), std::move(items));
}
Result<shell::MenuBar> FakeMenuOps::menu_bar(std::vector<shell::Submenu> submenus) {
  if (next_fails()) return Error{"injected failure: menu bar"};
  return MenuOps::menu_bar(std::move(submenus));
}

// Blocks until the dispatcher thread reports its id, so main_id_ is set before any is_main_thread
// call; the local promise is touched only before fut.get returns.
FakeBackend::FakeBackend(std::shared_ptr<CallLog> log) : log_(std::move(log)) {
  std::promise<std::thread::id> id;
  auto fut = id.get_future();
  thread_ = std::thread([this, &id] {
    id.set_value(std::this_thread::get_id());
    loop();
  });
  main_id_ = fut.get();
}

FakeBackend::~FakeBackend() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// Each function runs outside the lock so it may post more work; the loop returns only once stop_
// is set and the queue is empty, so work queued before destruction still runs.
void FakeBackend::loop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

Status FakeBackend::init(const shell::AppHandle&) { return {}; }
bool FakeBackend::is_main_thread() const { return std::this_thread::get_id() == main_id_; }

void FakeBackend::post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void FakeBackend::on_main(std::function<void()> fn) {
  // On the dispatcher thread fn runs directly, since posting there and waiting would never finish;
  // fn and done are captured by reference, which holds because this call waits for done.
  if (is_main_thread()) return fn();
  std::promise<void> done;
  post_to_main([&] {
    fn();
    done.set_value();
  });
  done.get_future().get();
}

Result<std::shared_ptr<shell::Window>> FakeBackend::build_window(const shell::AppHandle&, shell::WindowOptions options) {
  // Logged before the injected failure is checked, so failed builds show too; the label is copied
  // next because options is moved into the window.
  log_->add({"backend", "build_window", options.label});
  if (fail_build_window) return Error{"injected failure: window build"};
  auto label = options.label;
  auto w = std::make_shared<FakeWindow>(label, std::move(options), log_);
  w->take_activation_token = [this] { return take_activation_token(); };
  std::lock_guard lk(mu_);
  // A second build with the same label replaces the earlier window.
  windows_[label] = w;
  return std::shared_ptr<shell::Window>(w);
}

std::shared_ptr<shell::Window> FakeBackend::find_window(std::string_view label) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return nullptr;
  return it->second;
}

std::shared_ptr<FakeWindow> FakeBackend::fake_window(const std::string& label) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void FakeBackend::remove_window(const std::string& label) {
  std::lock_guard lk(mu_);
  windows_.erase(label);
}

Status FakeBackend::open_url(const std::string& url) {
  log_->add({"opener", "open_url", url});
  if (open_url_result) return open_url_result(url);
  return {};
}

bool FakeBackend::show_message_dialog(const shell::MessageDialog& dialog) {
  {
    std::lock_guard lk(mu_);
    dialogs_.push_back(dialog);
  }
  log_->add({"dialog", dialog.kind == shell::DialogKind::warning ? "warning" : "info", dialog.message});
  return dialog_answer ? dialog_answer(dialog) : false;
}

std::vector<shell::MessageDialog> FakeBackend::dialogs() const {
  std::lock_guard lk(mu_);
  return dialogs_;
}

Status FakeBackend::install_menu(const shell::MenuBar& bar) {
  installed_menu = bar;
  return {};
}

int FakeBackend::run_loop(std::function<void()> on_ready) {
  // on_ready runs on the dispatcher thread first; the predicate lets an exit requested before the
  // wait begins return at once.
  on_main(std::move(on_ready));
  std::unique_lock lk(mu_);
  exit_cv_.wait(lk, [&] { return exit_code_.has_value(); });
  return *exit_code_;
}

void FakeBackend::request_exit(int code) {
  log_->add({"backend", "exit", std::to_string(code)});
  {
    std::lock_guard lk(mu_);
    exit_code_ = code;
  }
  exit_cv_.notify_all();
}

void FakeBackend::set_activation_token(std::string token) {
  std::lock_guard lk(mu_);
  activation_token_ = std::move(token);
}

std::string FakeBackend::take_activation_token() {
  std::lock_guard lk(mu_);
  // std::exchange hands back the token and leaves it empty, so each token is presented at most
  // once.
  return std::exchange(activation_token_, {});
}

FakeShell::FakeShell() : log(std::make_shared<CallLog>()) {
  auto be = std::make_unique<FakeBackend>(log);
  // The pointer is taken before the unique_ptr moves into core, which then owns the backend.
  backend = be.get();
  core = std::make_shared<shell::AppCore>();
  core->backend = std::move(be);
}

FakeShell::FakeShell(config::AppConfig config) : FakeShell() { core->config.emplace(std::move(config)); }

std::shared_ptr<FakeWindow> FakeShell::add_window(const std::string& label) {
  shell::WindowOptions options;
  options.label = label;
  auto r = backend->build_window(app(), std::move(options));
  // Clearing here keeps the build_window entry out of test expectations; the build result is
  // discarded and the window is fetched back by label.
  log->clear();
  return backend->fake_window(label);
}

}  // namespace talvo::test
