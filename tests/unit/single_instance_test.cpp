// Single instance: a later copy (a forked child, since it ends the process)
// hands its arguments, working folder and its launcher's activation token to
// the running copy, in order; stale sockets are replaced; unsafe runtime
// folders and other users are refused, and without a runtime folder the
// channel lives in the user's cache folder, in the homes people really have;
// on_exit frees the channel for the next process.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "shell/plugins.hpp"
#include "shell/restart.hpp"
#include "state/main_window.hpp"
#include "support/fake_shell.hpp"
#include "support/process_util.hpp"
#include "window/second_instance.hpp"

namespace talvo::shell {

// Readable failures.
void PrintTo(const Handover& h, std::ostream* os) {
  *os << "{cwd \"" << h.cwd << "\", args [";
  for (const auto& a : h.args) *os << " \"" << a << "\"";
  *os << " ], token \"" << h.activation_token << "\"}";
}

namespace {

using talvo::test::wait_child;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int ran_alone = 3;  // a later copy's status when it did not hand over
constexpr int token_left_behind = 93;  // ... when its children would inherit the token
constexpr uid_t other_uid = 65534;

// What the running copy's callback saw.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Handover> got;
  std::vector<std::string> threads;
  std::shared_ptr<AppCore> core;
  int in_flight = 0;
  int max_in_flight = 0;

  SecondInstanceCallback callback(std::shared_ptr<Recorder> self, std::chrono::milliseconds work = 0ms) {
    return [self, work](const AppHandle& app, std::vector<std::string> args, std::string cwd) {
      {
        std::lock_guard lk(self->mu);
        self->max_in_flight = std::max(self->max_in_flight, ++self->in_flight);
      }
      std::this_thread::sleep_for(work);
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lk(self->mu);
      --self->in_flight;
      self->got.push_back({std::move(cwd), std::move(args)});
      self->threads.push_back(name);
      self->core = app.core();
      self->cv.notify_all();
    };
  }
  bool wait_for_count(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return got.size() >= n; });
  }
  size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// A later copy of the program: a child process started with `args`, working
// in `cwd`, with `env` added to its environment, that sets up its own
// single-instance plug-in. Hand-over ends it with status 0; running on its
// own returns ran_alone.
int run_later_copy(const AppHandle& app, const std::vector<std::string>& args, const fs::path& cwd,
                   const Environment& env = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    remember_process_arguments(static_cast<int>(copy.size()), argv.data());
    if (::chdir(cwd.c_str()) != 0) ::_exit(90);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    SingleInstancePlugin later([](const AppHandle&, std::vector<std::string>, std::string) {});
    // Launchers expect the token to be taken out of the environment.
    if (std::getenv("XDG_ACTIVATION_TOKEN")) ::_exit(token_left_behind);
    (void)later.setup(app);
    ::_exit(ran_alone);
  }
  return wait_child(pid);
}

bool is_socket_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Leaves a socket file at `path` that nobody listens on, as a copy that was
// killed would.
void make_stale_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/si-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));  // made 0700 by mkdtemp
    runtime_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    for (const char* name : {"TMPDIR", "XDG_CACHE_HOME", "XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
      ::unsetenv(name);
    work_ = runtime_ / "work dir";
    fs::create_directories(work_);
    config::AppConfig cfg{};
    cfg.settings.identifier = "app.talvo-test.desk";
    shell_ = std::make_unique<test::FakeShell>(std::move(cfg));
    socket_ = runtime_ / "app_talvo_test_desk_si.sock";
  }
  void TearDown() override {
    ::chmod(runtime_.c_str(), 0700);
    fs::remove_all(runtime_);
  }
  AppHandle app() const { return shell_->app(); }
  // A home of mode 0755 with nothing in it, as HOME, the cache folder left to
  // its default, and no folder an earlier case made beside it.
  fs::path fresh_home() {
    for (const char* made : {"home", "shared", "cache-store", "xdg cache"}) fs::remove_all(runtime_ / made);
    const fs::path home = runtime_ / "home";
    fs::create_directory(home);
    ::chmod(home.c_str(), 0755);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CACHE_HOME");
    return home;
  }
  // Sets up `running` (the application starts either way) and returns what
  // it said on stderr.
  std::string set_up_saying(SingleInstancePlugin& running) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(running.setup(app())) << "the application still starts";
    return ::testing::internal::GetCapturedStderr();
  }

  fs::path runtime_, work_, socket_;
  std::unique_ptr<test::FakeShell> shell_;
};

// A string literal with its embedded NUL bytes.
template <size_t N>
std::string wire(const char (&text)[N]) {
  return std::string(text, N - 1);
}

TEST(SingleInstanceMessage, EncodesAndParses) {
  struct Case {
    std::string wire;
    std::optional<Handover> parsed;
  };
  const Case cases[] = {
      {wire("/home/u\0\0/usr/bin/talvo\0https://x.test/a b\0\0last"),
       Handover{"/home/u", {"/usr/bin/talvo", "https://x.test/a b", "", "last"}}},
      {wire("/w\0\0"), Handover{"/w", {}}},
      {wire("\0\0talvo"), Handover{"", {"talvo"}}},
      {"", std::nullopt},
      {"/no/separator", std::nullopt},
      {wire("/one\0nul"), std::nullopt},
      {wire("/w\0"), std::nullopt},
      // With an activation token: a first field no working folder can be
      // (those start with "/"), the token, then the message as without one.
      {wire("talvo:activation\0\0app-1_TIME42\0/w\0\0talvo\0x"), Handover{"/w", {"talvo", "x"}, "app-1_TIME42"}},
      {wire("talvo:activation\0\0tok\0\0\0"), Handover{"", {}, "tok"}},
      {wire("talvo:activation\0\0tok"), std::nullopt},
      {wire("talvo:activation\0\0tok\0/w"), std::nullopt},
      // A token no launcher makes is dropped; the hand-over stands.
      {wire("talvo:activation\0\0bad\x01token\0/w\0\0talvo"), Handover{"/w", {"talvo"}}},
      {wire("talvo:activation\0\0\0/w\0\0talvo"), Handover{"/w", {"talvo"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_handover(c.wire), c.parsed) << c.wire;
    if (c.parsed) {
      EXPECT_EQ(parse_handover(encode_handover(*c.parsed)), c.parsed);
    }
  }
  EXPECT_EQ(encode_handover({"/w", {"a", "b"}}), wire("/w\0\0a\0b"));
  // An older running copy reads the first field as the folder and the rest
  // as arguments, which it ignores: still a hand-over to it.
  EXPECT_EQ(encode_handover({"/w", {"a"}, "T_TIME1"}), wire("talvo:activation\0\0T_TIME1\0/w\0\0a"));
  EXPECT_EQ(encode_handover({"/w", {"a"}, "line\nbreak"}), wire("/w\0\0a")) << "an unusable token stays behind";
}

TEST_F(SingleInstanceTest, SocketIsNamedAfterTheIdentifierInThePrivateRuntimeFolder) {
  auto p = single_instance_socket_path("app.talvo-test.desk");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, socket_);
  EXPECT_FALSE(single_instance_socket_path(""));
  EXPECT_FALSE(single_instance_socket_path("a/b"));
  EXPECT_FALSE(single_instance_socket_path(std::string(200, 'x'))) << "longer than a socket address holds";
}

TEST_F(SingleInstanceTest, LaterCopyHandsOverItsArgumentsAndFolderAndExitsZero) {
  auto rec = std::make_shared<Recorder>();
  SingleInstancePlugin running(rec->callback(rec));
  ASSERT_TRUE(running.setup(app()));
  ASSERT_TRUE(is_socket_file(socket_));

  std::vector<std::string> args{"/usr/bin/talvo", "https://talvo.app/x?y=1", "", "two words"};
  EXPECT_EQ(run_later_copy(app(), args, work_), 0);
  ASSERT_TRUE(rec->wait_for_count(1));
  std::lock_guard lk(rec->mu);
  EXPECT_EQ(rec->got[0], (Handover{work_.string(), args}));
  EXPECT_EQ(rec->threads[0], "talvo-worker");
  EXPECT_EQ(rec->core, shell_->core) << "the callback gets the running application's handle";
}

// The launcher's token (Wayland's XDG_ACTIVATION_TOKEN, else X11's
// DESKTOP_STARTUP_ID) goes over the channel and is what the running copy's
// focus request presents with, once.
TEST_F(SingleInstanceTest, LaterCopyForwardsItsLaunchersActivationTokenToTheFocusRequest) {
  struct Case {
    const char* name;
    Environment env;
    std::string presented;
  };
  const Case cases[] = {
      {"a Wayland launcher", {{"XDG_ACTIVATION_TOKEN", "kwin-1a2b-3c"}}, "kwin-1a2b-3c"},
      {"an X11 launcher",
       {{"DESKTOP_STARTUP_ID", "launcher-42-host-talvo-0_TIME1234"}},
       "launcher-42-host-talvo-0_TIME1234"},
      {"both: the Wayland token",
       {{"DESKTOP_STARTUP_ID", "x11-id_TIME1"}, {"XDG_ACTIVATION_TOKEN", "wayland-token"}},
       "wayland-token"},
      {"no launcher token", {}, ""},
      {"a token with a control character", {{"XDG_ACTIVATION_TOKEN", "two\nlines"}}, ""},
      {"a token longer than a display message holds", {{"XDG_ACTIVATION_TOKEN", std::string(5000, 't')}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::AppConfig cfg{};
    cfg.settings.identifier = "app.talvo-test.desk";
    test::FakeShell shell(std::move(cfg));
    shell.add_window("main");
    {
      SingleInstancePlugin running(talvo::on_second_instance);
      ASSERT_TRUE(running.setup(shell.app()));
      EXPECT_EQ(run_later_copy(shell.app(), {"talvo"}, work_, c.env), 0);
      auto focused = [](const std::vector<test::Call>& calls) {
        return !calls.empty() && calls.back().op == "set_focus";
      };
      ASSERT_TRUE(shell.log->wait_for(focused));
      EXPECT_EQ(shell.log->calls(),
                (std::vector<test::Call>{
                    {"main", "unminimize", ""}, {"main", "show", ""}, {"main", "set_focus", c.presented}}));
    }
    // Used once: a later focus request of the running copy carries none.
    shell.log->clear();
    show_main_window(shell.app());
    EXPECT_EQ(shell.log->of("main").back(), (test::Call{"main", "set_focus", ""}));
  }
}

// A token that arrives before the main window exists is not kept for a
// focus request made later for another reason.
TEST_F(SingleInstanceTest, ATokenNoFocusRequestUsedIsWithdrawn) {
  auto rec = std::make_shared<Recorder>();
  auto record = rec->callback(rec);
  SingleInstancePlugin running([&](const AppHandle& app, std::vector<std::string> args, std::string cwd) {
    talvo::on_second_instance(app, args, cwd);
    record(app, std::move(args), std::move(cwd));
  });
  ASSERT_TRUE(running.setup(app()));
  EXPECT_EQ(run_later_copy(app(), {"talvo"}, work_, {{"XDG_ACTIVATION_TOKEN", "early-token"}}), 0);
  // Hand-overs are served one after another: once the next one has arrived,
  // all that the first one asked of the main thread has been asked.
  EXPECT_EQ(run_later_copy(app(), {"talvo"}, work_), 0);
  ASSERT_TRUE(rec->wait_for_count(2));
  shell_->backend->on_main([] {});
  shell_->add_window("main");
  show_main_window(app());
  EXPECT_EQ(shell_->log->of("main").back(), (test::Call{"main", "set_focus", ""}));
}

TEST_F(SingleInstanceTest, SeveralLaterCopiesArriveOneAtATimeInOrder) {
  auto rec = std::make_shared<Recorder>();
  SingleInstancePlugin running(rec->callback(rec, 30ms));
  ASSERT_TRUE(running.setup(app()));
  constexpr int copy_count = 5;
  for (int i = 0; i < copy_count; ++i)
    ASSERT_EQ(run_later_copy(app(), {"talvo", "copy " + std::to_string(i)}, work_), 0);
  ASSERT_TRUE(rec->wait_for_count(copy_count)) << rec->count();
  std::lock_guard lk(rec->mu);
  for (int i = 0; i < copy_count; ++i) EXPECT_EQ(rec->got[i].args.at(1), "copy " + std::to_string(i));
  EXPECT_EQ(rec->max_in_flight, 1);
}

TEST_F(SingleInstanceTest, AStaleSocketIsReplaced) {
  make_stale_socket(socket_);
  ASSERT_TRUE(is_socket_file(socket_));
  auto rec = std::make_shared<Recorder>();
  SingleInstancePlugin running(rec->callback(rec));
  ASSERT_TRUE(running.setup(app()));
  EXPECT_EQ(run_later_copy(app(), {"talvo", "after a crash"}, work_), 0);
  ASSERT_TRUE(rec->wait_for_count(1));
  std::lock_guard lk(rec->mu);
  EXPECT_EQ(rec->got[0].args.at(1), "after a crash");
}

TEST_F(SingleInstanceTest, AFileThatIsNotASocketIsLeftAloneAndBothCopiesRun) {
  { std::ofstream(socket_) << "not a socket"; }
  auto rec = std::make_shared<Recorder>();
  SingleInstancePlugin running(rec->callback(rec));
  ASSERT_TRUE(running.setup(app()));
  EXPECT_EQ(run_later_copy(app(), {"talvo"}, work_), ran_alone);
  std::ifstream in(socket_);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not a socket");
  EXPECT_EQ(rec->count(), 0u);
}

TEST_F(SingleInstanceTest, OnExitRemovesTheSocketSoTheNextProcessTakesOver) {
  auto rec = std::make_shared<Recorder>();
  {
    SingleInstancePlugin old(rec->callback(rec));
    ASSERT_TRUE(old.setup(app()));
    ASSERT_TRUE(is_socket_file(socket_));
    old.on_exit();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
  }
  // The restarted process finds no running copy and becomes it.
  auto rec2 = std::make_shared<Recorder>();
  SingleInstancePlugin next(rec2->callback(rec2));
  ASSERT_TRUE(next.setup(app()));
  EXPECT_EQ(run_later_copy(app(), {"talvo", "to the new one"}, work_), 0);
  ASSERT_TRUE(rec2->wait_for_count(1));
  EXPECT_EQ(rec->count(), 0u);
}

TEST_F(SingleInstanceTest, UnsafeRuntimeFoldersAreRefused) {
  struct Case {
    const char* name;
    std::function<bool()> prepare;  // false: cannot be arranged here
  };
  const fs::path target = runtime_ / "private";
  const Case cases[] = {
      {"open to everyone", [&] { return ::chmod(runtime_.c_str(), 0777) == 0; }},
      {"readable by the group", [&] { return ::chmod(runtime_.c_str(), 0750) == 0; }},
      {"owned by another user",
       [&] { return ::geteuid() == 0 && ::chown(runtime_.c_str(), other_uid, other_uid) == 0; }},
      {"a symbolic link",
       [&] {
         fs::create_directory(target);
         ::chmod(target.c_str(), 0700);
         fs::create_directory_symlink(target, runtime_ / "link");
         ::setenv("XDG_RUNTIME_DIR", (runtime_ / "link").c_str(), 1);
         return true;
       }},
      {"a relative path", [&] { return ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.prepare()) continue;
    auto rec = std::make_shared<Recorder>();
    {
      SingleInstancePlugin running(rec->callback(rec));
      EXPECT_TRUE(running.setup(app())) << "the application still starts";
      EXPECT_EQ(run_later_copy(app(), {"talvo"}, work_), ran_alone);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / socket_.filename())));
    EXPECT_EQ(rec->count(), 0u);
    // Back to a private folder for the next case.
    ::chown(runtime_.c_str(), ::geteuid(), ::getegid());
    ::chmod(runtime_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
}

TEST_F(SingleInstanceTest, WithoutARuntimeFolderAPrivateOneIsMadeUnderTheHomeFolder) {
  ::unsetenv("XDG_RUNTIME_DIR");
  const fs::path home = runtime_ / "home";
  fs::create_directory(home);
  ::chmod(home.c_str(), 0755);
  ::setenv("HOME", home.c_str(), 1);
  // Another user got to the shared temporary folder first: a folder with the
  // name a shared fallback would use, open to everyone.
  ::setenv("TMPDIR", runtime_.c_str(), 1);
  const fs::path hostile = runtime_ / ("talvo-" + std::to_string(::geteuid()));
  fs::create_directory(hostile);
  ::chmod(hostile.c_str(), 0777);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(hostile.c_str(), other_uid, other_uid), 0);
  }

  const fs::path own = home / ".cache" / "talvo-instance";
  auto rec = std::make_shared<Recorder>();
  {
    SingleInstancePlugin running(rec->callback(rec));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(running.setup(app()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(is_socket_file(own / socket_.filename()));
    EXPECT_EQ(run_later_copy(app(), {"talvo", "via fallback"}, work_), 0);
    ASSERT_TRUE(rec->wait_for_count(1));
  }
  EXPECT_TRUE(fs::is_empty(hostile));
}

// Whether this user has a group of their own (named after them): the usual
// set-up where folders are made group-writable (umask 002).
bool has_private_group() {
  struct passwd* pw = ::getpwuid(::geteuid());
  struct group* gr = ::getgrgid(::getegid());
  return pw && gr && std::string(pw->pw_name) == gr->gr_name;
}

TEST_F(SingleInstanceTest, WithoutARuntimeFolderOrdinaryHomesHandOverToTheFirstCopy) {
  ::unsetenv("XDG_RUNTIME_DIR");
  const fs::path home = runtime_ / "home";
  struct Case {
    const char* name;
    std::function<bool()> prepare;      // false: cannot be arranged here
    std::function<fs::path()> channel;  // the folder the socket is expected in
  };
  const fs::path deep = home / std::string(60, 'd') / std::string(60, 'e');
  const Case cases[] = {
      {"the cache folder a link to a folder of ours",
       [&] {
         fs::create_directory(runtime_ / "cache-store");
         ::chmod((runtime_ / "cache-store").c_str(), 0700);
         fs::create_directory_symlink(runtime_ / "cache-store", home / ".cache");
         return true;
       },
       [&] { return runtime_ / "cache-store" / "talvo-instance"; }},
      {"home and cache writable by the user's own private group",
       [&] {
         if (!has_private_group()) return false;
         fs::create_directory(home / ".cache");
         for (const fs::path& p : {home, home / ".cache"})
           if (::chown(p.c_str(), ::geteuid(), ::getegid()) != 0 || ::chmod(p.c_str(), 0775) != 0) return false;
         return true;
       },
       [&] { return home / ".cache" / "talvo-instance"; }},
      {"a home deeper than a socket address holds",
       [&] {
         fs::create_directories(deep);
         ::setenv("HOME", deep.c_str(), 1);
         return true;
       },
       [&] { return deep / ".cache" / "talvo-instance"; }},
      {"XDG_CACHE_HOME names the cache folder",
       [&] {
         fs::create_directory(runtime_ / "xdg cache");
         ::chmod((runtime_ / "xdg cache").c_str(), 0700);
         ::setenv("XDG_CACHE_HOME", (runtime_ / "xdg cache").c_str(), 1);
         return true;
       },
       [&] { return runtime_ / "xdg cache" / "talvo-instance"; }},
      {"a relative XDG_CACHE_HOME is not a cache folder",
       [&] { return ::setenv("XDG_CACHE_HOME", "relative/cache", 1) == 0; },
       [&] { return home / ".cache" / "talvo-instance"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_home();
    if (!c.prepare()) continue;
    auto rec = std::make_shared<Recorder>();
    {
      SingleInstancePlugin running(rec->callback(rec));
      EXPECT_EQ(set_up_saying(running), "");
      EXPECT_TRUE(is_socket_file(c.channel() / socket_.filename()));
      EXPECT_EQ(run_later_copy(app(), {"talvo", "to the first copy"}, work_), 0);
      EXPECT_TRUE(rec->wait_for_count(1));
    }
    std::lock_guard lk(rec->mu);
    if (!rec->got.empty()) {
      EXPECT_EQ(rec->got[0].args.at(1), "to the first copy");
    }
  }
}

TEST_F(SingleInstanceTest, WithoutARuntimeFolderAnUnsafeHomeIsRefusedWithOneLine) {
  ::unsetenv("XDG_RUNTIME_DIR");
  const fs::path home = runtime_ / "home";
  const fs::path cache = home / ".cache";
  struct Case {
    const char* name;
    std::function<bool()> prepare;  // false: cannot be arranged here
    std::string reason;
  };
  const Case cases[] = {
      {"home open to everyone", [&] { return ::chmod(home.c_str(), 0777) == 0; },
       "the home folder is not safe from other users"},
      {"a folder above home open to everyone",
       [&] {
         const fs::path inner = home / "inner";
         fs::create_directory(inner);
         ::chmod(home.c_str(), 0777);
         return ::setenv("HOME", inner.c_str(), 1) == 0;
       },
       "the home folder is not safe from other users"},
      {"cache writable by a group of other users",
       [&] {
         fs::create_directory(cache);
         ::chmod(cache.c_str(), 0770);
         return ::geteuid() == 0 && ::chown(cache.c_str(), 0, other_uid) == 0;
       },
       "the cache folder is not safe from other users"},
      {"cache a link to a shared folder",
       [&] {
         fs::create_directory(runtime_ / "shared");
         ::chmod((runtime_ / "shared").c_str(), 0777);
         fs::create_directory_symlink(runtime_ / "shared", cache);
         return true;
       },
       "the cache folder is not safe from other users"},
      {"XDG_CACHE_HOME open to everyone",
       [&] {
         fs::create_directory(runtime_ / "shared");
         ::chmod((runtime_ / "shared").c_str(), 0777);
         return ::setenv("XDG_CACHE_HOME", (runtime_ / "shared").c_str(), 1) == 0;
       },
       "the cache folder is not safe from other users"},
      {"channel folder open to everyone",
       [&] {
         fs::create_directories(cache / "talvo-instance");
         return ::chmod((cache / "talvo-instance").c_str(), 0777) == 0;
       },
       "the runtime folder is not private to this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_home();
    if (!c.prepare()) continue;
    auto rec = std::make_shared<Recorder>();
    {
      SingleInstancePlugin running(rec->callback(rec));
      EXPECT_EQ(set_up_saying(running), "Talvo: running without single instance: " + c.reason + "\n");
      EXPECT_EQ(run_later_copy(app(), {"talvo"}, work_), ran_alone);
    }
    EXPECT_EQ(rec->count(), 0u);
    ::chmod(home.c_str(), 0755);
  }
}

// Needs root: only it can act as another user here.
TEST_F(SingleInstanceTest, ARunningCopyIgnoresConnectionsFromOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto rec = std::make_shared<Recorder>();
  SingleInstancePlugin running(rec->callback(rec));
  ASSERT_TRUE(running.setup(app()));
  // Open the way to the socket so that the other user can reach it at all.
  ::chmod(runtime_.c_str(), 0755);
  ::chmod(socket_.c_str(), 0777);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(other_uid, other_uid, other_uid) != 0 || ::setresuid(other_uid, other_uid, other_uid) != 0)
      ::_exit(91);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(92);
    std::string msg = encode_handover({"/", {"talvo", "from a stranger"}});
    // The running copy may already have closed on us; that is the point.
    (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    ::_exit(0);
  }
  ASSERT_EQ(wait_child(pid), 0);
  ::chmod(runtime_.c_str(), 0700);
  EXPECT_EQ(run_later_copy(app(), {"talvo", "from us"}, work_), 0);
  ASSERT_TRUE(rec->wait_for_count(1));
  std::this_thread::sleep_for(50ms);  // room for a wrongly delivered extra call
  std::lock_guard lk(rec->mu);
  ASSERT_EQ(rec->got.size(), 1u);
  EXPECT_EQ(rec->got[0].args.at(1), "from us");
}

// Needs root: a listener of another user in our own folder.
TEST_F(SingleInstanceTest, ALaterCopyDoesNotHandOverToAnotherUsersListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(91);
    // The listener's credentials are those in effect when it starts listening.
    if (::setresuid(other_uid, other_uid, other_uid) != 0 || ::listen(fd, 4) != 0) ::_exit(92);
    (void)!::write(ready[1], "r", 1);
    int c = ::accept(fd, nullptr, nullptr);
    char buf[256];
    ssize_t total = 0, n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) total += n;
    (void)!::write(report[1], &total, sizeof total);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the other user's listener did not start";
  EXPECT_EQ(run_later_copy(app(), {"talvo", "secret"}, work_), ran_alone);
  ssize_t received = -1;
  ASSERT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0) << "nothing was sent to the other user's listener";
  EXPECT_EQ(wait_child(pid), 0);
  ::close(ready[0]);
  ::close(report[0]);
}

}  // namespace
}  // namespace talvo::shell
