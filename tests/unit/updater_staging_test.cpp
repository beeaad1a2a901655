// Staging folders: a folder in use is marked and locked, goes when its
// owner is done, and the sweep before an unpack removes only the leftovers
// that are surely this program's and in nobody's use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>

#include "updater/install.hpp"
#include "updater/staging.hpp"
#include "updater_test_helpers.hpp"

namespace talvo::updater {
namespace {

namespace fs = std::filesystem;
using talvo::test::TempDir;
using talvo::test::write_file;

// The identifier the folders are created and marked for; the sweep is given the same one.
constexpr std::string_view id = "app.talvo.desktop";

// Lists only the top-level names in dir, not recursing, as a set so the tests can count single
// names.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A leftover as a killed process leaves it: named, marked, unlocked.
void leave_stale(const fs::path& dir, std::string_view marked_for = id) {
  // The marker holds the identifier and a newline, the same text create writes, as checked below.
  write_file(dir / staging_marker, std::string(marked_for) + "\n");
  write_file(dir / "content/talvo", "half an update");
}

TEST(Staging, FolderIsMarkedLockedAndGoesWithItsOwner) {
  TempDir parent;
  InstallOps ops;
  fs::path made;
  {
    // The folder lives only in this block, so its destructor runs before the check after the
    // block.
    auto folder = StagingFolder::create(ops, parent.path(), id);
    ASSERT_TRUE(folder.ok()) << folder.error().message;
    made = folder->path();
    EXPECT_EQ(made.parent_path(), parent.path());
    // rfind from position 0 returning 0 means the folder name starts with staging_prefix.
    EXPECT_EQ(made.filename().string().rfind(staging_prefix, 0), 0u);
    EXPECT_EQ(talvo::test::read_file(made / staging_marker), std::string(id) + "\n");
    EXPECT_TRUE(fs::is_empty(folder->content()));
    EXPECT_EQ(fs::status(made).permissions(), fs::perms(0700));
    // In use: no sweep takes it.
    EXPECT_EQ(sweep_stale_staging(parent.path(), id), 0u);
    EXPECT_TRUE(fs::exists(made));
  }
  EXPECT_FALSE(fs::exists(made));
}

TEST(Staging, SweepRemovesOnlyOurUnusedLeftovers) {
  TempDir parent;
  const fs::path p = parent.path();
  InstallOps ops;
  auto in_use = StagingFolder::create(ops, p, id);
  ASSERT_TRUE(in_use.ok());
  const std::string in_use_name = in_use->path().filename().string();

  // The one leftover expected to go: correctly named, marked for id, unlocked.
  leave_stale(p / ".talvo-update-aB3xY9");
  struct Kept {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Kept> kept = {
      {".talvo-update-abc", [](const fs::path& d) { leave_stale(d); }},       // not mkdtemp's six
      {".talvo-update-abc-12", [](const fs::path& d) { leave_stale(d); }},    // not ours to name
      {"talvo-update-abcdef", [](const fs::path& d) { leave_stale(d); }},     // another naming
      {".talvo-previous-abcdef", [](const fs::path& d) { leave_stale(d); }},  // a moved-aside bundle
      {".talvo-update-nomark", [](const fs::path& d) { write_file(d / "x", "x"); }},
      {".talvo-update-other1", [](const fs::path& d) { leave_stale(d, "org.example.other"); }},
      {".talvo-update-link01",
       [&](const fs::path& d) {
         // The link points at a folder that is itself a valid leftover, so the sweep must not
         // follow the link.
         leave_stale(p / "elsewhere");
         fs::create_directory_symlink(p / "elsewhere", d);
       }},
      {".talvo-update-mklink",
       [&](const fs::path& d) {
         // A real folder whose marker is a symlink to a file with the right identifier must still
         // be kept.
         fs::create_directories(d);
         write_file(p / "marker-elsewhere", std::string(id) + "\n");
         fs::create_symlink(p / "marker-elsewhere", d / staging_marker);
       }},
      {".talvo-update-afile0", [](const fs::path& d) { write_file(d, "a file, not a folder"); }},
  };
  // Every kept case is built before the sweep runs.
  for (const auto& k : kept) k.make(p / k.name);
  // Only root can give a folder another owner, so the foreign-owner case runs only then.
  const bool root = ::geteuid() == 0;
  if (root) {
    leave_stale(p / ".talvo-update-theirs");
    ASSERT_EQ(::chown((p / ".talvo-update-theirs").c_str(), 60123, 60123), 0);
  }

  // Exactly one removal: the aB3xY9 leftover, and none of the kept entries or the folder in use.
  EXPECT_EQ(sweep_stale_staging(p, id), 1u);
  auto after = entries(p);
  EXPECT_EQ(after.count(".talvo-update-aB3xY9"), 0u);
  EXPECT_EQ(after.count(in_use_name), 1u);
  for (const auto& k : kept) {
    EXPECT_EQ(after.count(k.name), 1u) << k.name;
  }
  if (root) {
    EXPECT_EQ(after.count(".talvo-update-theirs"), 1u);
  }
  // The marker inside the link's target is still there, showing the sweep did not reach through
  // the symlink.
  EXPECT_TRUE(fs::exists(p / "elsewhere" / staging_marker));
}

}  // namespace
}  // namespace talvo::updater
