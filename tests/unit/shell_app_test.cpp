// The shell core over the in-memory backend: build order and build errors,
// the typed state registry, the main-thread channel, the path resolver, menu
// events, how the process ends, and restart (checked through a helper: this
// test binary started anew, recording the command line it was given).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/restart.hpp"
#include "support/fake_shell.hpp"
#include "support/process_util.hpp"
#include "support/temp_dir.hpp"

namespace talvo::shell {
namespace {

using talvo::test::run_in_child;
using talvo::test::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* marker_env = "TALVO_TEST_RESTART_MARKER";
constexpr const char* released_env = "TALVO_TEST_RESTART_RELEASED";

// Reads the whole file in binary mode, so the NUL separators of /proc/self/cmdline survive. A file
// that cannot be opened gives an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// Polls the predicate every 5 ms. It returns true as soon as the predicate holds, and false once
// the deadline (20 s by default) has passed with the predicate still false. The predicate is
// always evaluated at least once.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A plug-in that records its set-up (in a shared list) and answers as told;
// on_exit leaves a file behind, when given one.
class RecordingPlugin : public Plugin {
 public:
  // The tag, when given, replaces the name in the shared log, so two plug-ins registered under one
  // name can be told apart. `result` is what `setup` hands back to the build.
  RecordingPlugin(std::string name, std::shared_ptr<std::vector<std::string>> log, Status result = {},
                  std::string tag = {})
      : name_(std::move(name)), log_(std::move(log)), result_(std::move(result)), tag_(std::move(tag)) {}
  std::string_view name() const override { return name_; }
  // The entry is logged before the result is returned, so a failing plug-in still shows up in the
  // log. The failing-plugin test expects "broken" there.
  Status setup(const AppHandle&) override {
    log_->push_back(tag_.empty() ? name_ : tag_);
    return result_;
  }
  // An empty `exit_file` means nothing is written. Otherwise the plug-in's name goes into the
  // file, and the tests check that the file exists.
  void on_exit() override {
    if (!exit_file.empty()) std::ofstream(exit_file) << name_;
  }
  // Public, so tests can set it after construction and before the plug-in is moved into the
  // builder.
  fs::path exit_file;

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
  Status result_;
  std::string tag_;
};

// Keeps a raw pointer to the fake backend taken before ownership moves into the `Builder`. Tests
// then inspect the backend (`installed_menu`, `on_main`) through that pointer. The builder sits in
// an optional because its backend is made in the constructor body.
struct Fixture {
  std::shared_ptr<test::CallLog> log = std::make_shared<test::CallLog>();
  test::FakeBackend* backend = nullptr;
  std::optional<Builder> builder;
  Fixture() {
    auto be = std::make_unique<test::FakeBackend>(log);
    backend = be.get();
    builder.emplace(std::move(be));
  }
};

// A default configuration in which only the identifier is set. The path tests vary just this
// field.
config::AppConfig config_with_id(std::string id) {
  config::AppConfig cfg{};
  cfg.settings.identifier = std::move(id);
  return cfg;
}

// ---------------------------------------------------------------- build

TEST(ShellBuild, MenuFactoryFirstThenPluginsInRegistrationOrder) {
  Fixture f;
  auto order = std::make_shared<std::vector<std::string>>();
  f.builder->menu([order](const AppHandle& app) -> Result<MenuBar> {
    order->push_back("menu");
    return app.menu_ops().menu_bar({});
  });
  f.builder->plugin(std::make_unique<RecordingPlugin>("single-instance", order))
      .plugin(std::make_unique<RecordingPlugin>("window-state", order))
      .plugin(std::make_unique<RecordingPlugin>("opener", order))
      // The same name again replaces the earlier one in its place.
      .plugin(std::make_unique<RecordingPlugin>("window-state", order, Status{}, "window-state (second)"));
  // The build runs the menu factory first, then each plug-in's setup in registration order. A
  // plug-in registered under a name already in use takes the earlier one's slot. So the order is
  // menu, single-instance, window-state (second), opener, and the first window-state never has
  // setup called.
  auto app = f.builder->build(config_with_id("app.talvo.test"));
  ASSERT_TRUE(app) << app.error().message;
  EXPECT_EQ(*order, (std::vector<std::string>{"menu", "single-instance", "window-state (second)", "opener"}));
  // A menu recorded on the fake backend shows that the `MenuBar` from the factory was installed.
  EXPECT_TRUE(f.backend->installed_menu.has_value());
  EXPECT_EQ(app->handle().config().settings.identifier, "app.talvo.test");
}

TEST(ShellBuild, AFailingMenuFactoryFailsTheBuildBeforeAnyPlugin) {
  Fixture f;
  auto order = std::make_shared<std::vector<std::string>>();
  // The factory's error message must come through the build unchanged, as checked below.
  f.builder->menu([](const AppHandle&) -> Result<MenuBar> { return Error{"no menu today"}; });
  f.builder->plugin(std::make_unique<RecordingPlugin>("single-instance", order));
  auto app = f.builder->build(config_with_id("app.talvo.test"));
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message, "no menu today");
  // No plug-in setup ran, and no menu reached the backend.
  EXPECT_TRUE(order->empty());
  EXPECT_FALSE(f.backend->installed_menu.has_value());
}

TEST(ShellBuild, AFailingPluginFailsTheBuildAndStopsTheRest) {
  Fixture f;
  auto order = std::make_shared<std::vector<std::string>>();
  f.builder->plugin(std::make_unique<RecordingPlugin>("first", order))
      .plugin(std::make_unique<RecordingPlugin>("broken", order, Error{"cannot start"}))
      .plugin(std::make_unique<RecordingPlugin>("never", order));
  auto app = f.builder->build(config_with_id("app.talvo.test"));
  ASSERT_FALSE(app);
  // Only the presence of the plug-in's name and of its own message is fixed, not the exact wording
  // of the error.
  EXPECT_NE(app.error().message.find("broken"), std::string::npos);
  EXPECT_NE(app.error().message.find("cannot start"), std::string::npos);
  // "never" is absent: the build stops at the first plug-in whose setup fails.
  EXPECT_EQ(*order, (std::vector<std::string>{"first", "broken"}));
}

// ---------------------------------------------------------------- state

struct Counter {
  std::mutex mu;  // not movable: registered by pointer
  int value = 0;
};

TEST(ShellState, RegisteredStatesAreFoundByType) {
  Fixture f;
  auto counter = std::make_shared<Counter>();
  // The string and the int are managed by value; the Counter is registered through `manage_ptr`
  // and looked up by its type.
  f.builder->manage(std::string("text")).manage(42).manage_ptr(counter);
  auto app = f.builder->build(config_with_id("app.talvo.test"));
  ASSERT_TRUE(app);
  AppHandle h = app->handle();
  EXPECT_EQ(h.state<std::string>(), "text");
  EXPECT_EQ(h.state<int>(), 42);
  // The same address shows that `manage_ptr` hands out the registered object itself, not a copy.
  EXPECT_EQ(&h.state<Counter>(), counter.get());
}

TEST(ShellStateDeathTest, ManagingATypeTwiceIsFatal) {
  // The threadsafe style re-executes the test binary for the death statement instead of forking
  // the running process as it is. gtest advises this style when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f;
  f.builder->manage(1);
  // The second argument is a regular expression matched against what the dying process writes to
  // stderr.
  EXPECT_DEATH(f.builder->manage(2), "state managed twice");
}

TEST(ShellStateDeathTest, LookingUpAnUnregisteredTypeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::FakeShell shell(config_with_id("app.talvo.test"));
  // The cast discards the returned reference. Looking up a type that was never managed must abort
  // with "state not managed".
  EXPECT_DEATH((void)shell.app().state<Counter>(), "state not managed");
}

// ---------------------------------------------------------------- main thread

TEST(ShellMainThread, RunOnMainFromAWorkerReturnsTheMainThreadsAnswer) {
  test::FakeShell shell(config_with_id("app.talvo.test"));
  AppHandle app = shell.app();
  std::thread::id main_id;
  // Captures the id of the thread the backend treats as main, for comparison with the worker's
  // answer.
  shell.backend->on_main([&] { main_id = std::this_thread::get_id(); });
  std::thread::id answered;
  // `run_on_main` blocks the worker until the main thread has run the function, then returns that
  // function's value.
  std::thread worker([&] { answered = app.run_on_main([] { return std::this_thread::get_id(); }); });
  worker.join();
  EXPECT_EQ(answered, main_id);
  // Also compared with a default id, in case both sides were left unset.
  EXPECT_NE(answered, std::thread::id());
}

TEST(ShellMainThread, OnTheMainThreadRunOnMainAndPostRunAtOnce) {
  test::FakeShell shell(config_with_id("app.talvo.test"));
  AppHandle app = shell.app();
  std::vector<std::string> seen;
  shell.backend->on_main([&] {
    // Waiting for the main thread from the main thread would never end; both
    // calls must run their function before they return.
    seen.push_back(app.run_on_main([] { return std::string("answered"); }));
    // "posted" lands before "after", so `post` ran its function in place instead of queueing it.
    app.post([&] { seen.push_back("posted"); });
    seen.push_back("after");
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"answered", "posted", "after"}));
}

TEST(ShellMainThread, PostsFromOneThreadRunOnTheMainThreadInOrder) {
  test::FakeShell shell(config_with_id("app.talvo.test"));
  AppHandle app = shell.app();
  // Posts come from one worker thread, so their order on the main thread must match the order in
  // which they were made.
  constexpr int post_count = 500;
  // Touched only on the main thread, so no lock is needed. Snapshots are taken through `on_main`
  // for the same reason.
  std::vector<int> seen;  // touched only on the main thread
  std::atomic<int> off_main{0};
  std::thread worker([&] {
    for (int i = 0; i < post_count; ++i)
      app.post([&, i] {
        if (!app.on_main_thread()) ++off_main;
        seen.push_back(i);
      });
  });
  worker.join();
  std::vector<int> copy;
  // The worker's join only proves that all posts were made, not that they have run, so the test
  // polls a main-thread snapshot until all 500 are there.
  ASSERT_TRUE(wait_until([&] {
    shell.backend->on_main([&] { copy = seen; });
    return copy.size() == post_count;
  }));
  // `ASSERT` stops at the first item out of place, avoiding up to 500 repeated failures.
  for (int i = 0; i < post_count; ++i) ASSERT_EQ(copy[i], i);
  EXPECT_EQ(off_main, 0);
}

TEST(ShellMainThread, MenuEventsReachTheHandlerInALaterTurnOnTheMainThread) {
  Fixture f;
  std::vector<std::string> ids;
  // Starts true; the handler clears it if it is ever called off the main thread.
  std::atomic<bool> on_main{true};
  f.builder->on_menu_event([&](const AppHandle& app, const std::string& id) {
    if (!app.on_main_thread()) on_main = false;
    ids.push_back(id);
  });
  auto app = f.builder->build(config_with_id("app.talvo.test"));
  ASSERT_TRUE(app);
  auto core = app->handle().core();
  // 99 is a sentinel: if the main-thread function never ran, the check against 0 fails.
  size_t right_after = 99;
  f.backend->on_main([&] {
    // Both events are emitted in one main-thread activation. The handler must see them later, in
    // emission order.
    core->emit_menu_event(core, "zoom_in");
    core->emit_menu_event(core, "reload");
    right_after = ids.size();
  });
  EXPECT_EQ(right_after, 0u) << "the handler must not run inside the activation";
  std::vector<std::string> copy;
  ASSERT_TRUE(wait_until([&] {
    f.backend->on_main([&] { copy = ids; });
    return copy.size() == 2;
  }));
  EXPECT_EQ(copy, (std::vector<std::string>{"zoom_in", "reload"}));
  EXPECT_TRUE(on_main);
}

// ---------------------------------------------------------------- paths

class ShellPaths : public ::testing::Test {
 protected:
  // Saves HOME and XDG_CONFIG_HOME (nullopt when unset), so `TearDown` can put the process
  // environment back for the tests that follow.
  void SetUp() override {
    const char* home = std::getenv("HOME");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    saved_xdg_ = xdg ? std::optional<std::string>(xdg) : std::nullopt;
  }
  void TearDown() override {
    restore("HOME", saved_home_);
    restore("XDG_CONFIG_HOME", saved_xdg_);
  }
  // A saved value is restored with overwrite. A variable that was unset beforehand is unset again.
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::optional<std::string> saved_home_, saved_xdg_;
};

// Expected rules: `config_dir` is XDG_CONFIG_HOME/identifier when the variable holds an absolute
// path. An unset, empty or relative value falls back to HOME/.config/identifier. An identifier
// that is empty, holds a slash or is ".." is an error. For example, HOME=/home/tester with XDG
// unset gives /home/tester/.config/app.talvo.desktop.
TEST_F(ShellPaths, DownloadAndConfigurationFolders) {
  struct Case {
    const char* name;
    const char* xdg;  // null: unset
    std::string identifier;
    std::optional<std::string> config_dir;  // nullopt: an error
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME set", "/tmp/xdg-conf", "app.talvo.desktop", "/tmp/xdg-conf/app.talvo.desktop"},
      {"XDG_CONFIG_HOME unset", nullptr, "app.talvo.desktop", "/home/tester/.config/app.talvo.desktop"},
      {"XDG_CONFIG_HOME empty", "", "app.talvo.desktop", "/home/tester/.config/app.talvo.desktop"},
      {"XDG_CONFIG_HOME relative (ignored)", "rel/conf", "app.talvo.desktop",
       "/home/tester/.config/app.talvo.desktop"},
      {"identifier empty", "/tmp/xdg-conf", "", std::nullopt},
      {"identifier with a slash", "/tmp/xdg-conf", "../elsewhere", std::nullopt},
      {"identifier dot-dot", "/tmp/xdg-conf", "..", std::nullopt},
  };
  ::setenv("HOME", "/home/tester", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.xdg)
      ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    // A fresh shell per case, because the identifier is part of its configuration.
    test::FakeShell shell(config_with_id(c.identifier));
    auto dir = shell.app().config_dir();
    EXPECT_EQ(dir.ok(), c.config_dir.has_value());
    // Paths are compared only when both sides have one. A mismatch in success alone is already
    // reported on the line above.
    if (dir && c.config_dir) {
      EXPECT_EQ(dir->string(), *c.config_dir);
    }
    auto downloads = shell.app().download_dir();
    // The download folder must resolve in every case, including those with an invalid identifier.
    // It depends only on HOME and on what the desktop names.
    ASSERT_TRUE(downloads);
    EXPECT_EQ(downloads->string(), "/home/tester/Downloads");
    // A folder the desktop names, in the user's language, comes first.
    shell.backend->desktop_downloads =
        "/home/tester/\xD8\xA7\xD9\x84\xD8\xAA\xD9\x86\xD8\xB2\xD9\x8A\xD9\x84\xD8\xA7\xD8\xAA";
    downloads = shell.app().download_dir();
    ASSERT_TRUE(downloads);
    EXPECT_EQ(*downloads, *shell.backend->desktop_downloads);
  }
}

// ---------------------------------------------------------------- ending

TEST(ShellRun, TheSetupHookRunsOnceOnTheMainThreadAndExitEndsWithItsStatus) {
  TempDir tmp;
  const fs::path released = tmp.path() / "released";
  // `run_in_child` returns the exit status of a child process, so `exit` can end a whole process
  // without ending the test runner.
  int status = run_in_child([&] {
    Fixture f;
    auto order = std::make_shared<std::vector<std::string>>();
    auto plugin = std::make_unique<RecordingPlugin>("single-instance", order);
    plugin->exit_file = released;
    f.builder->plugin(std::move(plugin));
    auto calls = std::make_shared<int>(0);
    f.builder->setup([calls](const AppHandle& app) -> Status {
      ++*calls;
      // Status 3 only when the hook runs on the main thread and for the first time; otherwise 5.
      // The expected 3 therefore proves both conditions.
      app.exit(app.on_main_thread() && *calls == 1 ? 3 : 5);
      return {};
    });
    auto app = f.builder->build(config_with_id("app.talvo.test"));
    // `_exit` with a status of its own marks a failed build apart from the statuses the hook
    // chooses, and skips destructors and atexit handlers.
    if (!app) ::_exit(90);
    // `run` is expected to end the process through `exit(3)`, after the plug-ins' `on_exit` has
    // left the released file.
    app->run();
  });
  EXPECT_EQ(status, 3);
  EXPECT_TRUE(fs::exists(released)) << "plug-ins release what they hold before the process ends";
}

TEST(ShellRunDeathTest, ASetupHookErrorIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f;
  f.builder->setup([](const AppHandle&) -> Status { return Error{"the window could not be built"}; });
  auto app = f.builder->build(config_with_id("app.talvo.test"));
  ASSERT_TRUE(app);
  // The hook's error ends the process with the message prefixed by "Failed to setup app: ".
  EXPECT_DEATH(app->run(), "Failed to setup app: the window could not be built");
}

// ---------------------------------------------------------------- restart

// The restarted program in the tests below: this binary, told by the
// environment where to record the command line it was started with and
// whether the old process had already released its plug-ins.
TEST(RestartHelper, RecordsItsCommandLine) {
  // Without the marker variable the helper does nothing, so ordinary test runs skip it.
  const char* marker = std::getenv(marker_env);
  if (!marker) GTEST_SKIP() << "runs only when a test restarts this binary";
  // The kernel's record of this process's arguments, each followed by a NUL.
  std::string text = read_text("/proc/self/cmdline");
  // Records whether the old process's plug-in had already written its released file when this
  // process started.
  if (const char* released = std::getenv(released_env))
    text += fs::exists(released) ? "|released" : "|not released";
  // Writes to a temporary name and then renames. The parent, polling for the marker, therefore
  // sees either no file or a complete one.
  std::string tmp = std::string(marker) + ".part";
  std::ofstream(tmp, std::ios::binary) << text;
  fs::rename(tmp, marker);
}

// The gtest filter makes the restarted binary run only the helper. The argument with spaces and
// the trailing empty argument check that each argument arrives separately and unsplit. The first
// entry is not this binary's path, yet the helper must run and record it: the program comes from
// somewhere other than the recorded first argument, which is passed on as given.
const std::vector<std::string> restart_args{"talvo-restarted", "--gtest_filter=RestartHelper.RecordsItsCommandLine",
                                            "an argument with spaces", ""};

// Lays the arguments out as /proc/self/cmdline does, each followed by a NUL. The empty last
// argument therefore adds a lone NUL at the end.
std::string expected_cmdline() {
  std::string out;
  for (const auto& a : restart_args) out += a + '\0';
  return out;
}

// In a child: records restart_args as this process's command line.
void remember_restart_args() {
  // Static, like a real argv, so the pointers handed over stay valid for the rest of the process.
  // `argv` is cleared so a repeated call rebuilds it instead of appending.
  static std::vector<std::string> copy = restart_args;
  static std::vector<char*> argv;
  argv.clear();
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  remember_process_arguments(static_cast<int>(copy.size()), argv.data());
}

TEST(Restart, StartsTheRecordedProgramWithTheRecordedArgumentsAndExitsZero) {
  TempDir tmp;
  const fs::path marker = tmp.path() / "marker";
  int status = run_in_child([&] {
    ::setenv(marker_env, marker.c_str(), 1);
    remember_restart_args();
    restart_process();
  });
  // The child that restarted must itself exit with status 0. The new process is then awaited
  // separately through the marker.
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(wait_until([&] { return fs::exists(marker); })) << "the new process did not start";
  EXPECT_EQ(read_text(marker), expected_cmdline());
}

TEST(Restart, RestartFromTheLoopOrAWorkerReleasesPluginsFirstThenStartsAnew) {
  // Both paths are tried: restart called from the setup hook on the main thread, and from a
  // detached worker.
  for (bool from_worker : {false, true}) {
    SCOPED_TRACE(from_worker ? "from a worker" : "from the main thread");
    TempDir tmp;
    const fs::path marker = tmp.path() / "marker";
    const fs::path released = tmp.path() / "released";
    int status = run_in_child([&] {
      ::setenv(marker_env, marker.c_str(), 1);
      ::setenv(released_env, released.c_str(), 1);
      remember_restart_args();
      Fixture f;
      auto plugin = std::make_unique<RecordingPlugin>("single-instance", std::make_shared<std::vector<std::string>>());
      plugin->exit_file = released;
      f.builder->plugin(std::move(plugin));
      f.builder->setup([from_worker](const AppHandle& app) -> Status {
        if (from_worker)
          std::thread([app] { app.restart(); }).detach();
        else
          app.restart();
        return {};
      });
      auto app = f.builder->build(config_with_id("app.talvo.test"));
      if (!app) ::_exit(90);
      app->run();
    });
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker); })) << "the new process did not start";
    // "|released" proves the plug-in's `on_exit` had written its file before the new process
    // started.
    EXPECT_EQ(read_text(marker), expected_cmdline() + "|released");
  }
}

}  // namespace
}  // namespace talvo::shell
