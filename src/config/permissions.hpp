// Permission manifests of the shell and its plug-ins, and the command grants
// for pages. Nothing is granted: every command a page calls is refused.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace talvo::config {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::string> description;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;
};

struct CommandGrants {
  std::map<std::string, std::vector<std::string>> allowed_commands;
  std::map<std::string, std::vector<std::string>> denied_commands;
  std::map<std::string, std::vector<nlohmann::json>> command_scopes;
  std::map<std::string, std::vector<nlohmann::json>> global_scopes;
};

std::map<std::string, PermissionManifest> build_manifests();

// A module or command name as a page sent it, for an error text: control
// characters (a NUL among them) are written as JSON escapes (\u0000), so the
// text names the whole name and nothing cuts it short; other bytes stay.
std::string shown_command_name(std::string_view name);

// The shell's check of a command called from a page (plug-in or core module
// name, command name): an error naming the command unless a grant allows it.
Status check_command(const CommandGrants& grants, std::string_view module, std::string_view command);

}  // namespace talvo::config
