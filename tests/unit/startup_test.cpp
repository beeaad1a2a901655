// Start-up: the process preparation of the program entry, and `run` up to
// the application build, driven through a stand-in platform backend whose
// build step reports what start-up registered and then fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>

#include "app/program_entry.hpp"
#include "shell/backend.hpp"
#include "state/app_state.hpp"
#include "support/fake_shell.hpp"
#include "talvo_settings.hpp"

namespace talvo {
namespace {

bool is_dev_null(int fd) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

class ProgramEntryDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProgramEntryDeathTest, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  EXPECT_EXIT(
      {
        ::close(0);
        ::close(2);
        prepare_process();
        const bool ok = is_dev_null(0) && is_dev_null(2) && ::fcntl(1, F_GETFD) != -1;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ProgramEntryDeathTest, OpenDescriptorsAreLeftAlone) {
  EXPECT_EXIT(
      {
        int pipes[2];
        if (::pipe(pipes) != 0) std::_Exit(2);
        ::dup2(pipes[0], 0);
        prepare_process();
        std::_Exit(is_dev_null(0) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ProgramEntryDeathTest, SigpipeIsIgnoredAndTheThreadIsNamedMain) {
  EXPECT_EXIT(
      {
        prepare_process();
        struct sigaction sa;
        ::sigaction(SIGPIPE, nullptr, &sa);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        // A write to a pipe nobody reads now fails instead of ending the process.
        int pipes[2];
        if (::pipe(pipes) != 0) std::_Exit(2);
        ::close(pipes[0]);
        const bool write_failed = ::write(pipes[1], "x", 1) == -1 && errno == EPIPE;
        std::_Exit(sa.sa_handler == SIG_IGN && std::string(name) == "main" && write_failed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// What the stand-in backend reports through a build failure.
enum class Report { state_at_init, menu_at_install, failing_menu };
Report g_report = Report::state_at_init;

class ReportingBackend : public test::FakeBackend {
 public:
  ReportingBackend() : FakeBackend(std::make_shared<test::CallLog>()) {
    if (g_report == Report::failing_menu) menu_ops_.fail_at = 1;
  }

  Status init(const shell::AppHandle& app) override {
    if (g_report != Report::state_at_init) return {};
    const auto& core = *app.core();
    const AppState& state = app.state<AppState>();
    std::ostringstream os;
    os << "plugins";
    for (const auto& p : core.plugins) os << ' ' << p->name();
    os << "; zoom " << state.zoom() << "; signin " << (state.current_signin() ? "some" : "none") << "; arabic "
       << state.arabic << "; site " << state.site.origin.href() << "; hooks " << bool(core.menu_factory)
       << bool(core.menu_handler) << bool(core.setup_hook) << "; config " << core.config.has_value();
    return Error{os.str()};
  }
  Status install_menu(const shell::MenuBar& bar) override {
    std::ostringstream os;
    os << "menu of " << bar.submenus.size() << ", first " << bar.submenus.front().title << ", rtl "
       << bar.right_to_left;
    return Error{os.str()};
  }
};

char arg0[] = "talvo";
char* test_argv[] = {arg0, nullptr};

TEST_F(ProgramEntryDeathTest, StartUpRegistersEverythingBeforeTheBuildAndABuildErrorIsFatal) {
  g_report = Report::state_at_init;
  ::setenv("LANGUAGE", "en_GB:ar", 1);
  const std::string expected =
      "^Talvo could not start: plugins single-instance window-state opener dialog updater "
      "process; zoom 1; signin none; arabic 0; site " +
      std::string(settings::site_origin_setting) + "/; hooks 111; config 1\n";
  EXPECT_DEATH(program_entry(1, test_argv), expected);
}

TEST_F(ProgramEntryDeathTest, TheMenuFactoryCarriesTheLanguageChosenAtStart) {
  g_report = Report::menu_at_install;
  ::setenv("LANGUAGE", "ar_EG:en", 1);
  EXPECT_DEATH(program_entry(1, test_argv), "^Talvo could not start: menu of 7, first Talvo, rtl 1\n");
  ::setenv("LANGUAGE", "en_US", 1);
  EXPECT_DEATH(program_entry(1, test_argv), "^Talvo could not start: menu of 7, first Talvo, rtl 0\n");
}

TEST_F(ProgramEntryDeathTest, AMenuFailureStopsStartUp) {
  g_report = Report::failing_menu;
  EXPECT_DEATH(program_entry(1, test_argv), "^Talvo could not start: injected failure: custom item check_updates\n");
}

}  // namespace

// The platform backend of this test program: `run` asks for it, and the
// GTK one is not linked into unit tests.
namespace shell {
std::unique_ptr<Backend> make_default_backend() { return std::make_unique<ReportingBackend>(); }
}  // namespace shell

}  // namespace talvo
