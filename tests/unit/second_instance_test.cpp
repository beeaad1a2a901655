// Bringing the main window forward: the three requests in order, each one
// made even when an earlier one failed, nothing without a main window, and
// a later copy's arguments never acted on.
#include "window/second_instance.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "state/main_window.hpp"
#include "support/fake_shell.hpp"

namespace talvo {
namespace {

using test::Call;

const std::vector<Call> forward_requests = {
    {"main", "unminimize", ""}, {"main", "show", ""}, {"main", "set_focus", ""}};

std::vector<Call> repeated(const std::vector<Call>& calls, int times) {
  std::vector<Call> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), calls.begin(), calls.end());
  return out;
}

TEST(ShowMainWindow, AsksToUnminimizeShowAndFocusInThatOrder) {
  test::FakeShell shell;
  shell.add_window("main");
  show_main_window(shell.app());  // from a thread that is not the main one
  EXPECT_EQ(shell.log->calls(), forward_requests);

  shell.log->clear();
  shell.backend->on_main([&] { show_main_window(shell.app()); });
  EXPECT_EQ(shell.log->calls(), forward_requests);
}

TEST(ShowMainWindow, DoesNothingWithoutAMainWindow) {
  test::FakeShell shell;
  show_main_window(shell.app());
  EXPECT_TRUE(shell.log->calls().empty());
  shell.add_window("other");  // (clears the log)
  show_main_window(shell.app());
  EXPECT_TRUE(shell.log->calls().empty());
}

// A window whose every request fails (as when the event loop is ending).
class FailingWindow : public test::FakeWindow {
 public:
  using FakeWindow::FakeWindow;
  Status unminimize() override {
    (void)FakeWindow::unminimize();
    return Error{"gone"};
  }
  Status show() override {
    (void)FakeWindow::show();
    return Error{"gone"};
  }
  Status set_focus() override {
    (void)FakeWindow::set_focus();
    return Error{"gone"};
  }
};

class FailingWindowBackend : public test::FakeBackend {
 public:
  explicit FailingWindowBackend(std::shared_ptr<test::CallLog> log)
      : FakeBackend(log), window_(std::make_shared<FailingWindow>("main", shell::WindowOptions{}, log)) {}
  std::shared_ptr<shell::Window> find_window(std::string_view label) override {
    return label == "main" ? window_ : nullptr;
  }

 private:
  std::shared_ptr<FailingWindow> window_;
};

TEST(ShowMainWindow, AFailedRequestDoesNotStopTheNextOne) {
  auto log = std::make_shared<test::CallLog>();
  auto core = std::make_shared<shell::AppCore>();
  core->backend = std::make_unique<FailingWindowBackend>(log);
  show_main_window(shell::AppHandle(core));
  EXPECT_EQ(log->calls(), forward_requests);
}

TEST(SecondInstance, ALaterCopyOnlyBringsTheWindowForwardWhateverItsArguments) {
  test::FakeShell shell;
  shell.add_window("main");
  const std::vector<std::vector<std::string>> argument_lists = {
      {"/usr/bin/talvo"},
      {"/usr/bin/talvo", "https://evil.example/", "--flag", "file.txt"},
      {},
  };
  // Several later copies, one after another on a worker as the plug-in calls them.
  std::thread worker([&] {
    for (const auto& args : argument_lists) on_second_instance(shell.app(), args, "/tmp/elsewhere");
  });
  worker.join();
  EXPECT_EQ(shell.log->calls(), repeated(forward_requests, 3));
}

TEST(SecondInstance, OnceFormDoesTheSame) {
  test::FakeShell shell;
  shell.add_window("main");
  on_second_instance_once(shell.app(), {"/usr/bin/talvo", "talvo://localhost/x"}, "/");
  EXPECT_EQ(shell.log->calls(), forward_requests);
}

TEST(SecondInstance, BeforeTheMainWindowExistsNothingHappens) {
  test::FakeShell shell;
  on_second_instance(shell.app(), {"/usr/bin/talvo"}, "/");
  EXPECT_TRUE(shell.log->calls().empty());
  shell.add_window("main");  // (clears the log)
  on_second_instance(shell.app(), {"/usr/bin/talvo"}, "/");
  EXPECT_EQ(shell.log->calls(), forward_requests);
}

}  // namespace
}  // namespace talvo
