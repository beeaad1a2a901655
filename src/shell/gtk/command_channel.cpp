// The page-to-shell command channel: window.webkit.messageHandlers.talvo.
// A page posts {module, command, ...}; the shell answers through the
// configuration's command grants. No command is implemented for pages, so
// every call is answered with an error and nothing runs, shows or logs.
#include <string>

#include "config/permissions.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace talvo::shell::gtk {
namespace {

constexpr const char* channel_name = "talvo";

struct ChannelContext {
  std::weak_ptr<AppCore> core;
};

// A string member of a message object, whole, or nothing. Read as bytes: a
// C string would end at the first NUL and judge a name the page never sent.
std::optional<std::string> string_member(JSCValue* object, const char* name) {
  auto member = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(object, name));
  if (!member || !jsc_value_is_string(member.get())) return std::nullopt;
  auto bytes = GBytesPtr::adopt(jsc_value_to_string_as_bytes(member.get()));
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return std::string(data ? data : "", data ? size : 0);
}

std::string answer_for(JSCValue* message, const std::weak_ptr<AppCore>& weak) {
  if (!message || !jsc_value_is_object(message)) return "malformed command message";
  auto module = string_member(message, "module");
  auto command = string_member(message, "command");
  if (!module || !command) return "malformed command message";
  auto core = weak.lock();
  const std::string shown = config::shown_command_name(*module) + "." + config::shown_command_name(*command);
  if (!core || !core->config) return "command " + shown + " not allowed";
  Status allowed = config::check_command(core->config->grants, *module, *command);
  if (!allowed) return allowed.error().message;
  // A grant would let it through, but the shell runs no command for pages.
  return "command " + shown + " not available";
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* ctx = static_cast<ChannelContext*>(data);
  std::string error = answer_for(message, ctx->core);
  webkit_script_message_reply_return_error_message(reply, error.c_str());
  return TRUE;
}

}  // namespace

void attach_command_channel(WebKitUserContentManager* manager, std::weak_ptr<AppCore> core) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, channel_name, nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + channel_name;
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(&on_message), new ChannelContext{std::move(core)},
                        +[](gpointer p, GClosure*) { delete static_cast<ChannelContext*>(p); }, GConnectFlags(0));
}

}  // namespace talvo::shell::gtk
