// Single instance: a later copy (a forked child, since it ends the process)
// hands its arguments and working folder to the running copy, in order; stale
// sockets are replaced; unsafe runtime folders and other users are refused,
// and without a runtime folder the channel lives under the home folder;
// on_exit frees the channel for the next process.
#include <gtest/gtest.h>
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
#include <string>
#include <thread>
#include <vector>

#include "shell/plugins.hpp"
#include "shell/restart.hpp"
#include "support/fake_shell.hpp"
#include "support/process_util.hpp"

namespace talvo::shell {
namespace {

using talvo::test::wait_child;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int ran_alone = 3;  // a later copy's status when it did not hand over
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

// A later copy of the program: a child process started with `args`, working
// in `cwd`, that sets up its own single-instance plug-in. Hand-over ends it
// with status 0; running on its own returns ran_alone.
int run_later_copy(const AppHandle& app, const std::vector<std::string>& args, const fs::path& cwd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    remember_process_arguments(static_cast<int>(copy.size()), argv.data());
    if (::chdir(cwd.c_str()) != 0) ::_exit(90);
    SingleInstancePlugin later([](const AppHandle&, std::vector<std::string>, std::string) {});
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
    ::unsetenv("TMPDIR");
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_handover(c.wire), c.parsed) << c.wire;
    if (c.parsed) {
      EXPECT_EQ(parse_handover(encode_handover(*c.parsed)), c.parsed);
    }
  }
  EXPECT_EQ(encode_handover({"/w", {"a", "b"}}), wire("/w\0\0a\0b"));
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

TEST_F(SingleInstanceTest, WithoutARuntimeFolderAnUnsafeHomeIsRefusedWithOneLine) {
  ::unsetenv("XDG_RUNTIME_DIR");
  const fs::path home = runtime_ / "home";
  const fs::path cache = home / ".cache";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string reason;
  };
  const Case cases[] = {
      {"home open to everyone", [&] { ::chmod(home.c_str(), 0777); }, "the home folder is not safe from other users"},
      {"cache writable by the group",
       [&] {
         fs::create_directory(cache);
         ::chmod(cache.c_str(), 0770);
       },
       "the cache folder is not safe from other users"},
      {"cache a link to a shared folder", [&] { fs::create_directory_symlink(runtime_, cache); },
       "the cache folder is not safe from other users"},
      {"channel folder open to everyone",
       [&] {
         fs::create_directories(cache / "talvo-instance");
         ::chmod((cache / "talvo-instance").c_str(), 0777);
       },
       "the runtime folder is not private to this user"},
      {"a home too deep for a socket path",
       [&] {
         const fs::path deep = home / std::string(60, 'd') / std::string(60, 'e');
         fs::create_directories(deep);
         ::setenv("HOME", deep.c_str(), 1);
       },
       "the socket path is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::create_directory(home);
    ::chmod(home.c_str(), 0755);
    ::setenv("HOME", home.c_str(), 1);
    c.prepare();
    auto rec = std::make_shared<Recorder>();
    {
      SingleInstancePlugin running(rec->callback(rec));
      ::testing::internal::CaptureStderr();
      EXPECT_TRUE(running.setup(app())) << "the application still starts";
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Talvo: running without single instance: " + c.reason + "\n");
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
