// The update check and its dialogs, and the two tasks that start checks.
// A check runs on a runtime worker; it is suspended, holding no thread, only
// while the manifest request or the download-and-install is in flight, and
// blocks the worker while one of its dialogs is open.
#include "updates/updates.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "base/fatal.hpp"
#include "shell/updater_plugin.hpp"

#include "base/text.hpp"
#include "state/app_state.hpp"
#include "text/texts.hpp"

namespace talvo {

namespace {

shell::DialogKind dialog_kind(NoticeKind kind) {
  return kind == NoticeKind::warning ? shell::DialogKind::warning : shell::DialogKind::info;
}

const shell::UpdaterPlugin& updater_plugin(const shell::AppHandle& app) {
  auto* plugin = app.plugin<shell::UpdaterPlugin>();
  // Start-up registers the plug-in before the application runs.
  if (!plugin) talvo::fatal("updater plug-in");
  return *plugin;
}

}  // namespace

std::string update_prompt_message(std::string_view text, std::string_view version) {
  return replace_all(text, version_placeholder, version);
}

void show_update_notice(const shell::AppHandle& app, std::string_view message, NoticeKind kind) {
  const UiTexts& texts = ui_texts(app.state<AppState>().arabic);
  shell::MessageDialog dialog;
  dialog.title = std::string(texts.update_title);
  dialog.message = std::string(message);
  dialog.kind = dialog_kind(kind);
  (void)app.show_dialog(dialog);
}

shell::Task<void> check_for_updates(shell::AppHandle app, bool interactive) {
  const UiTexts& texts = ui_texts(app.state<AppState>().arabic);
  const shell::UpdaterPlugin& plugin = updater_plugin(app);

  auto prepared = plugin.updater(app);
  if (!prepared) {
    if (interactive) show_update_notice(app, texts.check_failed, NoticeKind::warning);
    co_return;
  }
  std::shared_ptr<const shell::Updater> updater = std::move(*prepared);

  // Tasks are named locals, awaited by name (GCC 12 miscompiles objects
  // with real captures built inside a co_await; see runtime.hpp).
  auto check = updater->check();
  auto outcome = co_await std::move(check);
  if (!outcome) {
    if (interactive) show_update_notice(app, texts.check_failed, NoticeKind::warning);
    co_return;
  }
  if (!*outcome) {
    if (interactive) show_update_notice(app, texts.up_to_date, NoticeKind::info);
    co_return;
  }
  updater::UpdateOffer offer = std::move(**outcome);

  shell::MessageDialog prompt;
  prompt.title = std::string(texts.update_title);
  prompt.message = update_prompt_message(texts.update_available, offer.version);
  prompt.kind = shell::DialogKind::info;
  prompt.ok_cancel_labels = std::make_pair(std::string(texts.install_and_restart), std::string(texts.later));
  if (!app.show_dialog(prompt)) co_return;  // declined: nothing shown, nothing remembered

  auto install = updater->download_and_install(std::move(offer));
  auto installed = co_await std::move(install);
  if (installed) {
    plugin.restart(app);
    co_return;
  }
  // After an acceptance the failure is reported in both modes.
  show_update_notice(app, texts.check_failed, NoticeKind::warning);
}

shell::Task<void> check_for_updates(shell::AppHandle app, UpdateCheckMode mode) {
  return check_for_updates(std::move(app), mode == UpdateCheckMode::interactive);
}

shell::Task<void> update_loop(shell::AppHandle app) {
  co_await shell::Runtime::shared().sleep_for_seconds(first_update_delay);
  for (;;) {
    // The interval runs from the end of each check, prompt time included.
    auto check = check_for_updates(app.clone(), UpdateCheckMode::silent);
    co_await std::move(check);
    co_await shell::Runtime::shared().sleep_for_seconds(update_interval);
  }
}

shell::Task<void> menu_update_task(shell::AppHandle app) {
  auto check = check_for_updates(std::move(app), UpdateCheckMode::interactive);
  co_await std::move(check);
}

}  // namespace talvo
