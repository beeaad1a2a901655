// The update check as the user meets it: against the fake shell and a
// loopback update server, which dialogs appear (title, text, kind, buttons)
// in silent and interactive checks, what an answer leads to, and that two
// checks at once each go their own way. Updates are refused before anything
// is asked for when the program does not run from its application folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "updater/install.hpp"
#include "shell/updater_plugin.hpp"
#include "site/site.hpp"
#include "state/app_state.hpp"
#include "support/fake_shell.hpp"
#include "text/texts.hpp"
#include "updater_test_helpers.hpp"
#include "updates/updates.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using shell::DialogKind;
using shell::MessageDialog;
using talvo::test::LoopbackServer;
using talvo::test::MinisignKeys;
using talvo::test::read_file;
using talvo::test::TempDir;
using talvo::test::write_file;
using talvo::test::write_marker;

// Keys and archives are made once per run.
struct Material {
  // Two key pairs: keys signs what the updater is configured to trust, other_keys signs the
  // foreign signature.
  MinisignKeys keys, other_keys;
  std::string archive, good_signature, foreign_signature;
  // Signed, and far larger unpacked than packed.
  std::string large_archive, large_signature;
  Material() {
    TempDir content;
    write_file(content.path() / "talvo", "new program");
    write_file(content.path() / "marker", "new");
    write_marker(content.path(), talvo::test::test_identifier, "1.2.0");
    // The plain archive is packed before the padding file is added, so only the large archive
    // carries it.
    archive = talvo::test::tar_gz_of(content.path());
    good_signature = keys.sign(archive);
    foreign_signature = other_keys.sign(archive);
    // A mebibyte of zeros compresses to very little, which makes the large archive small to
    // download but big to unpack.
    write_file(content.path() / "lib/padding", std::string(1024 * 1024, '\0'));
    large_archive = talvo::test::tar_gz_of(content.path());
    large_signature = keys.sign(large_archive);
  }
};
Material& material() {
  // A function-local static, so the keys and archives are made on the first call and shared by
  // every later test in the run.
  static Material m;
  return m;
}

// The update service: what the manifest says and how the archive answers.
struct UpdateService {
  std::mutex mu;
  // 204 means no update on offer until offer or a test changes it.
  int manifest_status = 204;
  std::string manifest;
  int archive_status = 200;
  // Points at an archive owned by material(); a test can swap in the large one before the
  // download.
  const std::string* archive = &material().archive;
  // Atomic because tests read it outside mu while server threads write it.
  std::atomic<int> manifest_requests{0};
  // When set, manifest answers wait until this many requests have arrived.
  int rendezvous = 0;
  std::condition_variable cv;

  // Declared after the state its handlers use, so that state exists before the server thread
  // starts and outlives the server, which is destroyed first.
  LoopbackServer server{[this](httplib::Server& s) {
    s.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lk(mu);
      ++manifest_requests;
      cv.notify_all();
      // wait_for releases mu while waiting so the other request can enter and count itself; the
      // five-second bound stops a lone request from hanging the test.
      if (rendezvous) cv.wait_for(lk, std::chrono::seconds(5), [&] { return manifest_requests >= rendezvous; });
      res.status = manifest_status;
      // A 204 answer carries no body.
      if (manifest_status != 204) res.set_content(manifest, "application/json");
    });
    s.Get("/talvo.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu);
      res.status = archive_status;
      if (archive_status == 200) res.set_content(*archive, "application/octet-stream");
    });
  }};

  // Puts a 200 manifest on offer with this version and signature, pointing both platform entries
  // at the same archive URL on this server.
  void offer(const std::string& version, const std::string& signature) {
    std::lock_guard lk(mu);
    manifest_status = 200;
    manifest =
        nlohmann::json{{"version", version},
                       {"pub_date", "2024-05-01T10:00:00Z"},
                       {"platforms",
                        {{"linux-x86_64-app", {{"url", server.url("/talvo.tar.gz")}, {"signature", signature}}},
                         {"linux-aarch64-app", {{"url", server.url("/talvo.tar.gz")}, {"signature", signature}}}}}}
            .dump();
  }
};

class UpdateFlow : public ::testing::Test {
 protected:
  // Every test starts with English texts and a configured endpoint.
  void SetUp() override { make_shell(false, true); }

  // Each call rewrites the old bundle files and marker and replaces the shell, so dialogs, answers
  // and bundle changes from the previous case are discarded.
  void make_shell(bool arabic, bool with_endpoint) {
    write_file(bundle_ / "talvo", "old program");
    write_file(bundle_ / "marker", "old");
    write_marker(bundle_);
    config::AppConfig cfg;
    cfg.settings.identifier = talvo::test::test_identifier;
    cfg.package_info.version = *config::SemVer::parse("1.0.1");
    // The trusted key is always keys' public key, so other_keys' signature fails.
    nlohmann::json updater = {{"pubkey", material().keys.pubkey_base64()}};
    // With no endpoint the updater cannot be prepared, the case tested below.
    updater["endpoints"] =
        with_endpoint ? nlohmann::json::array({service_.server.url("/latest.json")}) : nlohmann::json::array();
    cfg.settings.plugin_settings["updater"] = updater;
    shell_ = std::make_unique<test::FakeShell>(std::move(cfg));
    shell_->manage_ptr(std::make_shared<AppState>(
        make_site("https://talvo.app", "https://talvo.app", {"talvo.app", "api.talvo.app"}), arabic));
    auto plugin = std::make_unique<shell::UpdaterPlugin>(bundle_, "talvo");
    // Counts restarts instead of restarting the process.
    plugin->restart_hook = [this](const shell::AppHandle&) { ++restarts_; };
    // Shared with the fixture, so limits the test sets on install_ops_ reach the plugin.
    plugin->install_ops = install_ops_;
    shell_->core->plugins.push_back(std::move(plugin));
  }

  // Blocks until the asynchronous check has finished and its dialogs are recorded.
  void run_check(bool interactive) { shell::block_on(check_for_updates(shell_->app(), interactive)); }
  std::vector<MessageDialog> dialogs() const { return shell_->backend->dialogs(); }
  void answer(bool accept) {
    // Only prompts carry OK/Cancel labels, so notices are never accepted and prompts are accepted
    // only when accept is true.
    shell_->backend->dialog_answer = [accept](const MessageDialog& d) { return d.ok_cancel_labels && accept; };
  }

  static void expect_notice(const MessageDialog& d, std::string_view text, DialogKind kind) {
    EXPECT_EQ(d.title, "Talvo update");
    EXPECT_EQ(d.message, text);
    EXPECT_EQ(d.kind, kind);
    EXPECT_FALSE(d.ok_cancel_labels.has_value());
  }
  static void expect_prompt(const MessageDialog& d, const UiTexts& t, std::string_view version) {
    EXPECT_EQ(d.title, t.update_title);
    EXPECT_EQ(d.message, update_prompt_message(t.update_available, version));
    EXPECT_EQ(d.kind, DialogKind::info);
    ASSERT_TRUE(d.ok_cancel_labels.has_value());
    EXPECT_EQ(d.ok_cancel_labels->first, t.install_and_restart);
    EXPECT_EQ(d.ok_cancel_labels->second, t.later);
  }
  void expect_old_bundle() const {
    EXPECT_EQ(read_file(bundle_ / "marker"), "old");
    EXPECT_EQ(read_file(bundle_ / "talvo"), "old program");
    EXPECT_EQ(restarts_, 0);
    // Nothing of an unpack is left beside the bundle.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(apps_.path())) beside.push_back(e.path().filename().string());
    // Apart from the bundle, no staging folder or moved-aside copy may remain in the apps folder.
    EXPECT_EQ(beside, std::vector<std::string>{"Talvo"});
  }

  // apps_ is declared first because bundle_ is built from its path.
  TempDir apps_;
  fs::path bundle_ = apps_.path() / "Talvo";
  std::shared_ptr<updater::InstallOps> install_ops_ = std::make_shared<updater::InstallOps>();
  UpdateService service_;
  std::unique_ptr<test::FakeShell> shell_;
  // Atomic since the restart hook may run off the test thread.
  std::atomic<int> restarts_{0};
};

TEST(UpdatePrompt, VersionReplacesEachPlaceholderOnce) {
  EXPECT_EQ(update_prompt_message(ui_texts_en.update_available, "1.2.0"),
            "Talvo 1.2.0 is available. Install it now? Talvo restarts when the update is installed.");
  EXPECT_EQ(update_prompt_message("{version}{version}", "1"), "11");
  // The inserted version is not scanned again, so a version that looks like a placeholder stays
  // literal.
  EXPECT_EQ(update_prompt_message("a {version} b", "{version}"), "a {version} b");
  // Only the complete inner placeholder matches; the text around it is not re-read to form a new
  // one.
  EXPECT_EQ(update_prompt_message("{ver{version}sion}", "x"), "{verxsion}");
  EXPECT_EQ(update_prompt_message("no placeholder", "1"), "no placeholder");
  const std::string ar = update_prompt_message(ui_texts_ar.update_available, "1.2.0");
  EXPECT_NE(ar.find("1.2.0"), std::string::npos);
  EXPECT_EQ(ar.find("{version}"), std::string::npos);
}

TEST_F(UpdateFlow, NothingNewerOrFailedCheckIsSilentUnlessAsked) {
  const UiTexts& t = ui_texts_en;
  struct Case {
    const char* name;
    int status;
    bool interactive;
    std::optional<std::pair<std::string_view, DialogKind>> notice;
  };
  const Case cases[] = {
      {"silent_204", 204, false, std::nullopt},
      {"silent_500", 500, false, std::nullopt},
      {"silent_404", 404, false, std::nullopt},
      {"interactive_204", 204, true, std::make_pair(t.up_to_date, DialogKind::info)},
      {"interactive_500", 500, true, std::make_pair(t.check_failed, DialogKind::warning)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh shell per case keeps the dialog list to this case's check.
    make_shell(false, true);
    service_.manifest_status = c.status;
    service_.manifest = "{}";
    run_check(c.interactive);
    auto ds = dialogs();
    if (!c.notice) {
      EXPECT_TRUE(ds.empty());
    } else {
      ASSERT_EQ(ds.size(), 1u);
      expect_notice(ds[0], c.notice->first, c.notice->second);
    }
  }
  // The same version as the running one is nothing newer.
  make_shell(false, true);
  // Offering 1.0.1, the running version, must give up_to_date rather than a prompt.
  service_.offer("1.0.1", material().good_signature);
  run_check(true);
  ASSERT_EQ(dialogs().size(), 1u);
  expect_notice(dialogs()[0], t.up_to_date, DialogKind::info);
}

TEST_F(UpdateFlow, UpdaterThatCannotBePreparedCountsAsAFailedCheck) {
  make_shell(false, false);
  run_check(false);
  EXPECT_TRUE(dialogs().empty());
  run_check(true);
  ASSERT_EQ(dialogs().size(), 1u);
  expect_notice(dialogs()[0], ui_texts_en.check_failed, DialogKind::warning);
  // Preparation fails before any request, so the server never sees the manifest asked for.
  EXPECT_EQ(service_.manifest_requests, 0);
}

TEST_F(UpdateFlow, ProgramOutsideItsApplicationFolderIsRefusedBeforeAsking) {
  service_.offer("1.2.0", material().good_signature);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> unmark;
  };
  const Case cases[] = {
      {"no_marker", [](const fs::path& b) { fs::remove(b / "talvo-app.json"); }},
      {"another_programs_folder", [](const fs::path& b) { write_marker(b, "org.example.other"); }},
  };
  for (const auto& c : cases) {
    for (bool interactive : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (interactive ? " interactive" : " silent"));
      make_shell(false, true);
      // Applied after make_shell, which would otherwise rewrite the marker.
      c.unmark(bundle_);
      // Accepting would install if a prompt appeared, so the unchanged bundle proves none did.
      answer(true);
      run_check(interactive);
      auto ds = dialogs();
      if (interactive) {
        ASSERT_EQ(ds.size(), 1u);
        expect_notice(ds[0], ui_texts_en.check_failed, DialogKind::warning);
      } else {
        EXPECT_TRUE(ds.empty());
      }
      // The counter is shared by all cases and stays 0, so no case ever reached the server.
      EXPECT_EQ(service_.manifest_requests, 0);
      expect_old_bundle();
    }
  }
}

TEST_F(UpdateFlow, SignedArchivePastTheUnpackBoundIsNotInstalled) {
  // 64 KiB is far below the large archive's unpacked size, so unpacking must stop.
  install_ops_->limits.max_total_bytes = 64 * 1024;
  make_shell(false, true);
  service_.archive = &material().large_archive;
  service_.offer("1.2.0", material().large_signature);
  answer(true);
  run_check(false);
  auto ds = dialogs();
  // The prompt comes first and is accepted; the failure notice follows even in a silent check.
  ASSERT_EQ(ds.size(), 2u);
  expect_notice(ds[1], ui_texts_en.check_failed, DialogKind::warning);
  expect_old_bundle();
}

TEST_F(UpdateFlow, DeclinedPromptShowsNothingMoreInEitherMode) {
  service_.offer("1.2.0", material().good_signature);
  for (bool interactive : {false, true}) {
    make_shell(false, true);
    answer(false);
    run_check(interactive);
    auto ds = dialogs();
    // A declined prompt is the only dialog, whether the check was silent or interactive.
    ASSERT_EQ(ds.size(), 1u);
    expect_prompt(ds[0], ui_texts_en, "1.2.0");
    expect_old_bundle();
  }
}

TEST_F(UpdateFlow, FailedDownloadOrSignatureIsReportedInBothModes) {
  struct Case {
    const char* name;
    int archive_status;
    bool foreign_key;
  };
  // One case fails at download with a 404, the other at verification with a signature from the
  // untrusted key.
  const Case cases[] = {{"archive_404", 404, false}, {"foreign_signature", 200, true}};
  for (const auto& c : cases) {
    for (bool interactive : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (interactive ? " interactive" : " silent"));
      make_shell(false, true);
      service_.archive_status = c.archive_status;
      service_.offer("1.2.0", c.foreign_key ? material().foreign_signature : material().good_signature);
      answer(true);
      run_check(interactive);
      auto ds = dialogs();
      ASSERT_EQ(ds.size(), 2u);
      expect_prompt(ds[0], ui_texts_en, "1.2.0");
      expect_notice(ds[1], ui_texts_en.check_failed, DialogKind::warning);
      expect_old_bundle();
    }
  }
}

TEST_F(UpdateFlow, AcceptedUpdateIsInstalledThenRestarts) {
  service_.offer("1.2.0", material().good_signature);
  answer(true);
  run_check(false);
  // Only the accepted prompt appears; success shows no further dialog and restarts once.
  ASSERT_EQ(dialogs().size(), 1u);
  EXPECT_EQ(read_file(bundle_ / "marker"), "new");
  EXPECT_EQ(read_file(bundle_ / "talvo"), "new program");
  EXPECT_EQ(restarts_, 1);
}

TEST_F(UpdateFlow, ArabicDialogsUseArabicTexts) {
  make_shell(true, true);
  service_.offer("1.2.0", material().good_signature);
  answer(false);
  run_check(true);
  ASSERT_EQ(dialogs().size(), 1u);
  expect_prompt(dialogs()[0], ui_texts_ar, "1.2.0");
  // A fresh shell clears the prompt before the up-to-date check.
  make_shell(true, true);
  service_.manifest_status = 204;
  run_check(true);
  ASSERT_EQ(dialogs().size(), 1u);
  EXPECT_EQ(dialogs()[0].title, ui_texts_ar.update_title);
  EXPECT_EQ(dialogs()[0].message, ui_texts_ar.up_to_date);
}

TEST_F(UpdateFlow, TwoChecksAtOnceEachShowTheirOwnDialogs) {
  // Neither manifest request is answered before both have arrived, so the
  // two checks are in flight together.
  service_.offer("1.2.0", material().good_signature);
  // Each manifest answer waits until two requests have arrived, so neither check can finish before
  // the other starts.
  service_.rendezvous = 2;
  answer(false);
  // The interactive check runs on its own thread while the silent one runs here.
  std::thread menu([this] { run_check(true); });
  run_check(false);
  menu.join();
  auto ds = dialogs();
  ASSERT_EQ(ds.size(), 2u);
  // Both checks must show their own prompt, declined by the shared answer.
  for (const auto& d : ds) expect_prompt(d, ui_texts_en, "1.2.0");
  EXPECT_EQ(service_.manifest_requests, 2);
  expect_old_bundle();
}

}  // namespace
}  // namespace talvo
