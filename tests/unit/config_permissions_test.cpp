// The permission manifests as a catalogue (counts, the rule, the two
// plug-in exceptions, the default sets) and the command check that refuses
// every page call while no grant exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "config/permissions.hpp"

namespace talvo::config {
namespace {

// Google Test builds a new fixture for each test, so `m` is a fresh result of build_manifests()
// every time, and no test sees another's changes. The map is keyed by manifest name, such as
// "core:window".
class Manifests : public ::testing::Test {
 protected:
  std::map<std::string, PermissionManifest> m = build_manifests();

  // `m.at` throws std::out_of_range for an unknown manifest name, so a typo fails the test loudly
  // instead of reading an empty permission.
  const Permission& perm(const std::string& manifest, const std::string& id) {
    return m.at(manifest).permissions.at(id);
  }
};

// Each row gives one manifest's default-set size, its permission count and the number of distinct
// commands its permissions name.
TEST_F(Manifests, CountsPerManifestAndInAll) {
  struct Row {
    const char* key;
    size_t defaults, permissions, commands;
  };
  // An allow/deny pair for one command counts once, so core:app has 32 permissions over 16
  // commands. In dialog, three pairs share the "message" command and open and save add two pairs,
  // giving 10 permissions over 3 commands. In opener, three pairs plus the command-less
  // allow-default-urls give 7 permissions over 3 commands.
  const Row rows[] = {
      {"core", 9, 0, 0},          {"core:app", 8, 32, 16},     {"core:event", 4, 8, 4},
      {"core:image", 5, 10, 5},   {"core:menu", 22, 44, 22},   {"core:path", 8, 16, 8},
      {"core:resources", 1, 2, 1}, {"core:tray", 12, 24, 12},  {"core:webview", 4, 36, 18},
      {"core:window", 28, 158, 79}, {"dialog", 3, 10, 3},      {"opener", 3, 7, 3},
      {"process", 2, 4, 2},       {"updater", 4, 8, 4},        {"window-state", 3, 6, 3},
  };
  // This stops the test when a manifest is added or removed, since the loop only looks at the
  // listed keys.
  ASSERT_EQ(m.size(), std::size(rows));
  size_t all_permissions = 0, all_commands = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    ASSERT_TRUE(m.contains(row.key));
    const PermissionManifest& pm = m.at(row.key);
    EXPECT_EQ(pm.default_set.members.size(), row.defaults);
    EXPECT_EQ(pm.permissions.size(), row.permissions);
    // Gathers both allow and deny lists into one set, so each command is counted once.
    std::set<std::string> commands;
    for (const auto& [id, p] : pm.permissions) {
      commands.insert(p.allow_commands.begin(), p.allow_commands.end());
      commands.insert(p.deny_commands.begin(), p.deny_commands.end());
    }
    EXPECT_EQ(commands.size(), row.commands);
    all_permissions += pm.permissions.size();
    all_commands += commands.size();
  }
  // 365 is the sum of the permissions column and 180 the sum of the commands column. For example,
  // core:window alone gives 158 and 79.
  EXPECT_EQ(all_permissions, 365u);
  EXPECT_EQ(all_commands, 180u);
}

// The map key must equal the permission's own identifier. No permission has a description or a
// deny scope, and only allow-default-urls carries an allow scope.
TEST_F(Manifests, EveryCommandHasOneAllowAndOneDenyPermission) {
  for (const auto& [key, pm] : m) {
    for (const auto& [id, p] : pm.permissions) {
      SCOPED_TRACE(key + " " + id);
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.description.has_value());
      EXPECT_FALSE(p.scope_deny.has_value());
      EXPECT_EQ(p.scope_allow.has_value(), id == "allow-default-urls");
      // Commands use underscores while ids use dashes, so allowing "set_title" needs a
      // "deny-set-title" permission. Only "message" is exempt from this rule.
      for (const std::string& c : p.allow_commands) {
        std::string dashed = c;
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        EXPECT_TRUE(pm.permissions.contains("deny-" + dashed) || c == "message");
      }
    }
    // Every manifest, core included, has exactly one set, "default", with an empty description and
    // no other permission sets.
    EXPECT_EQ(pm.default_set.identifier, "default");
    EXPECT_TRUE(pm.default_set.description.empty());
    EXPECT_TRUE(pm.permission_sets.empty());
    EXPECT_FALSE(pm.global_scope_schema.has_value());
  }
}

// Spot checks of the underscore-to-dash mapping, including long multi-word command names.
TEST_F(Manifests, AllowAndDenyLookups) {
  EXPECT_EQ(perm("core:window", "allow-maximize").allow_commands, std::vector<std::string>{"maximize"});
  EXPECT_TRUE(perm("core:window", "allow-maximize").deny_commands.empty());
  EXPECT_EQ(perm("core:window", "deny-maximize").deny_commands, std::vector<std::string>{"maximize"});
  EXPECT_TRUE(perm("core:window", "deny-maximize").allow_commands.empty());
  EXPECT_EQ(perm("core:window", "allow-set-title").allow_commands, std::vector<std::string>{"set_title"});
  EXPECT_EQ(perm("core:menu", "allow-set-as-help-menu-for-nsapp").allow_commands,
            std::vector<std::string>{"set_as_help_menu_for_nsapp"});
  EXPECT_EQ(perm("window-state", "deny-save-window-state").deny_commands,
            std::vector<std::string>{"save_window_state"});
}

TEST_F(Manifests, DialogAskAndConfirmServeMessage) {
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(perm("dialog", id).allow_commands, std::vector<std::string>{"message"}) << id;
  }
  for (const char* id : {"deny-ask", "deny-confirm", "deny-message"}) {
    EXPECT_EQ(perm("dialog", id).deny_commands, std::vector<std::string>{"message"}) << id;
  }
}

// The scope is dumped back to JSON, so this also checks that the four URL patterns keep their
// order. There is no matching deny permission.
TEST_F(Manifests, OpenerDefaultUrlsIsAScopeWithoutCommands) {
  const Permission& p = perm("opener", "allow-default-urls");
  EXPECT_TRUE(p.allow_commands.empty());
  EXPECT_TRUE(p.deny_commands.empty());
  ASSERT_TRUE(p.scope_allow.has_value());
  EXPECT_EQ(nlohmann::json(*p.scope_allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_FALSE(m.at("opener").permissions.contains("deny-default-urls"));
}

// Core has no permissions of its own. Its default set names the other core manifests' sets as
// "<manifest>:default", and every other manifest's default members are its own permission ids.
TEST_F(Manifests, DefaultSetsNameTheirOwnPermissionsOrOtherDefaults) {
  const PermissionManifest& core = m.at("core");
  EXPECT_TRUE(core.permissions.empty());
  EXPECT_EQ(core.default_set.members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  for (const std::string& member : core.default_set.members) {
    // Strips the 8-character ":default" suffix, for example "core:tray:default" becomes
    // "core:tray".
    EXPECT_TRUE(m.contains(member.substr(0, member.size() - std::string(":default").size()))) << member;
  }
  for (const auto& [key, pm] : m) {
    if (key == "core") continue;
    for (const std::string& member : pm.default_set.members) {
      EXPECT_TRUE(pm.permissions.contains(member)) << key << " default member " << member;
    }
  }
  EXPECT_EQ(m.at("dialog").default_set.members, (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
  // Default members keep their listed order, so a fixed index can be checked.
  EXPECT_EQ(m.at("core:app").default_set.members.at(2), "allow-shell-version");
}

// With empty grants every pair is refused, including an unknown plug-in and empty names.
TEST(CommandCheck, RefusesEveryPageCallWithoutGrants) {
  const CommandGrants none;
  const std::pair<const char*, const char*> calls[] = {
      {"opener", "open_url"}, {"dialog", "message"},        {"updater", "check"},
      {"process", "restart"}, {"core:window", "set_title"}, {"core:app", "shell_version"},
      {"no-such-plugin", "x"}, {"", ""},
  };
  for (auto [module, command] : calls) {
    const Status s = check_command(none, module, command);
    ASSERT_FALSE(s.ok()) << module << " " << command;
    // The space after the command name makes sure the whole name is quoted, not just a prefix of a
    // longer one.
    EXPECT_NE(s.error().message.find(std::string("command ") + command + " "), std::string::npos)
        << s.error().message;
  }
  EXPECT_EQ(check_command(none, "opener", "open_url").error().message, "command open_url of opener is not allowed");
}

TEST(CommandCheck, NamesWithControlCharactersAreRefusedAsSent) {
  using namespace std::string_literals;
  const CommandGrants none;
  struct Case {
    std::string module, command, message;
  };
  const Case cases[] = {
      {"core:app\0evil"s, "version", "command version of core:app\\u0000evil is not allowed"},
      {"opener", "open_url\0"s, "command open_url\\u0000 of opener is not allowed"},
      {"\0"s, "\x1f\x7f\n", "command \\u001f\\u007f\\u000a of \\u0000 is not allowed"},
      // Everything else, non-ASCII included, is named as it came.
      {"d\xc3\xa9j\xc3\xa0", "x\\u0000", "command x\\u0000 of d\xc3\xa9j\xc3\xa0 is not allowed"},
  };
  for (const Case& c : cases) {
    const Status s = check_command(none, c.module, c.command);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, c.message);
  }
  // A grant for the name cut at its NUL does not admit it.
  CommandGrants grants;
  // Grant keys have the form "<module>:<command>".
  grants.allowed_commands["core:app:version"] = {"allow-version"};
  // Both names with a NUL differ from the granted key "core:app:version", so neither matches.
  EXPECT_FALSE(check_command(grants, "core:app\0evil"s, "version").ok());
  EXPECT_FALSE(check_command(grants, "core:app", "version\0"s).ok());
}

// A deny entry for the same key wins over an allow that is already there.
TEST(CommandCheck, AGrantAllowsOnlyItsCommandAndADenyWins) {
  CommandGrants grants;
  grants.allowed_commands["updater:check"] = {"allow-check"};
  EXPECT_TRUE(check_command(grants, "updater", "check").ok());
  EXPECT_FALSE(check_command(grants, "updater", "install").ok());
  EXPECT_FALSE(check_command(grants, "opener", "check").ok());
  grants.denied_commands["updater:check"] = {"deny-check"};
  EXPECT_FALSE(check_command(grants, "updater", "check").ok());
}

}  // namespace
}  // namespace talvo::config
