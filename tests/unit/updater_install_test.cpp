// Unpacking and installation in temp folders: hostile archives are refused
// with nothing written outside the unpack folder, and whatever step fails,
// the installed bundle stays where it was (or the error says where it is).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "shell/updater.hpp"
#include "updater_test_helpers.hpp"

namespace talvo::shell {
namespace {

namespace fs = std::filesystem;
using talvo::test::ArchiveEntry;
using talvo::test::make_archive;
using talvo::test::read_file;
using talvo::test::TempDir;
using talvo::test::write_file;
using ::testing::HasSubstr;

// Every path under `root` except those under `skip`.
std::set<std::string> snapshot(const fs::path& root, const fs::path& skip) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

// ---- Archives --------------------------------------------------------------

TEST(UpdateArchive, HostileEntriesAreRefusedAndNothingLandsOutside) {
  TempDir sandbox;
  const fs::path root = sandbox.path();
  write_file(root / "outside.txt", "outside");
  const std::string abs_target = (root / "abs_x").string();

  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"dot_dot", {ArchiveEntry::regular("../x", "evil")}, "'..'"},
      {"dot_dot_inside", {ArchiveEntry::folder("a"), ArchiveEntry::regular("a/../../x", "evil")}, "'..'"},
      {"absolute", {ArchiveEntry::regular(abs_target, "evil")}, "absolute path"},
      {"symlink_to_root", {ArchiveEntry::link("l", "/"), ArchiveEntry::regular("l" + abs_target, "evil")},
       "absolute path"},
      {"symlink_up", {ArchiveEntry::link("l", ".."), ArchiveEntry::regular("l/x", "evil")}, "leaves"},
      {"symlink_up_deep",
       {ArchiveEntry::folder("a"), ArchiveEntry::link("a/l", "../../outside.txt")},
       "leaves"},
      {"symlink_dot_dot_after_name",
       {ArchiveEntry::folder("a"),
        ArchiveEntry::link("a/up", ".."),
        ArchiveEntry::folder("a/b"),
        ArchiveEntry::link("a/b/l", "../up/..")},
       "after a name"},
      {"write_through_symlink",
       {ArchiveEntry::folder("a"), ArchiveEntry::link("l", "a"), ArchiveEntry::regular("l/x", "y")},
       "symlink"},
      {"hardlink_outside", {ArchiveEntry::hard("h", "../outside.txt")}, "'..'"},
      {"hardlink_absolute", {ArchiveEntry::hard("h", (root / "outside.txt").string())}, "absolute"},
      {"hardlink_unknown", {ArchiveEntry::hard("h", "nothing")}, "hard link"},
      {"hardlink_to_symlink",
       {ArchiveEntry::link("s", "x"), ArchiveEntry::hard("h", "s")},
       "hard link"},
      {"fifo", {ArchiveEntry::special(ArchiveEntry::fifo, "pipe")}, "device, FIFO"},
      {"device", {ArchiveEntry::special(ArchiveEntry::chardev, "null")}, "device, FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = root / c.name;
    fs::create_directory(dest);
    const auto before = snapshot(root, dest);
    Status st = extract_update_archive(make_archive(c.entries), dest);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message, HasSubstr(c.why));
    EXPECT_EQ(snapshot(root, dest), before);
    EXPECT_EQ(read_file(root / "outside.txt"), "outside");
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_FALSE(fs::exists(abs_target));
  }
}

TEST(UpdateArchive, DamagedOrForeignArchivesAreRefused) {
  TempDir dir;
  const std::string good = make_archive({ArchiveEntry::regular("talvo", std::string(5000, 'a'))});
  TempDir plain_src;
  write_file(plain_src.path() / "talvo", "x");
  ASSERT_EQ(talvo::test::run_program({"tar", "-cf", (plain_src.path() / "p.tar").string(), "-C",
                                      plain_src.path().string(), "talvo"}),
            0);
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"garbage", "this is not an archive"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"plain_tar", read_file(plain_src.path() / "p.tar")},
      {"no_entries", make_archive({})},
  };
  for (const auto& [name, bytes] : cases) {
    fs::path dest = dir.path() / name;
    fs::create_directory(dest);
    EXPECT_FALSE(extract_update_archive(bytes, dest).ok()) << name;
  }
}

TEST(UpdateArchive, OrdinaryTreeIsUnpackedWithoutPrivilegeBits) {
  TempDir dir;
  const std::string archive = make_archive({
      ArchiveEntry::folder("./"),
      ArchiveEntry::regular("./talvo", "#!/bin/sh\n", 04755),
      ArchiveEntry::folder("lib"),
      ArchiveEntry::regular("lib/data.bin", "data", 0644),
      ArchiveEntry::link("lib/current", "data.bin"),
      ArchiveEntry::link("lib/program", "../talvo"),
      ArchiveEntry::hard("lib/copy.bin", "lib/data.bin"),
  });
  ASSERT_TRUE(extract_update_archive(archive, dir.path()).ok());
  EXPECT_EQ(read_file(dir.path() / "lib/current"), "data");
  EXPECT_EQ(read_file(dir.path() / "lib/copy.bin"), "data");
  EXPECT_EQ(fs::read_symlink(dir.path() / "lib/program"), "../talvo");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "talvo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// ---- Installation ----------------------------------------------------------

// Real operations, each of which can be told to fail.
struct FaultyOps : InstallOps {
  bool writable_parent = true;
  std::set<int> fail_temp_calls;  // 1-based call numbers of make_temp_dir
  bool fail_extract = false;
  int set_mode_err = 0;
  int exchange_err = 0;
  std::map<int, int> rename_errs;  // 1-based call number -> errno
  int remove_err = 0;
  int touch_err = 0;
  std::function<Result<int>(const std::vector<std::string>&)> run_fn;
  std::string suffix = "fixedsuffix";
  int temp_calls = 0, rename_calls = 0;

  bool writable(const fs::path&) override { return writable_parent; }
  Result<fs::path> make_temp_dir(const fs::path& dir, std::string_view prefix) override {
    if (fail_temp_calls.count(++temp_calls)) return Error{"injected"};
    return InstallOps::make_temp_dir(dir, prefix);
  }
  Status extract(std::string_view a, const fs::path& d) override {
    if (fail_extract) {
      write_file(d / "partial", "half");  // a partial unpack must be cleaned away
      return Error{"injected"};
    }
    return InstallOps::extract(a, d);
  }
  int set_mode(const fs::path& p, mode_t m) override { return set_mode_err ? set_mode_err : InstallOps::set_mode(p, m); }
  int exchange(const fs::path& a, const fs::path& b) override {
    return exchange_err ? exchange_err : InstallOps::exchange(a, b);
  }
  int rename(const fs::path& f, const fs::path& t) override {
    auto it = rename_errs.find(++rename_calls);
    return it != rename_errs.end() ? it->second : InstallOps::rename(f, t);
  }
  int remove_all(const fs::path& p) override {
    InstallOps::remove_all(p);
    return remove_err;
  }
  int touch(const fs::path& p) override { return touch_err ? touch_err : InstallOps::touch(p); }
  Result<int> run(const std::vector<std::string>& argv) override { return run_fn(argv); }
  std::string random_suffix() override { return suffix; }
};

// Runs the administrator step without pkexec (the tests own the folders).
Result<int> run_without_pkexec(const std::vector<std::string>& argv) {
  EXPECT_EQ(argv.at(0), "pkexec");
  EXPECT_EQ(argv.at(1), "/bin/sh");
  EXPECT_EQ(argv.at(2), "-c");
  return InstallOps().run(std::vector<std::string>(argv.begin() + 1, argv.end()));
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = sandbox_.path() / "apps";
    bundle_ = parent_ / "Talvo app";
    write_file(bundle_ / "talvo", "old program");
    write_file(bundle_ / "marker", "old");
    fs::permissions(bundle_, fs::perms(0750));
    TempDir content;
    write_file(content.path() / "talvo", "new program");
    write_file(content.path() / "marker", "new");
    write_file(content.path() / "lib/extra", "x");
    archive_ = talvo::test::tar_gz_of(content.path());
    ops_ = std::make_shared<FaultyOps>();
    ops_->run_fn = run_without_pkexec;
  }

 public:
  Status install(const std::string& archive) { return Installer(ops_).install(archive, bundle_, "talvo"); }
  std::set<std::string> parent_entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(parent_)) out.insert(e.path().filename().string());
    return out;
  }
  void expect_old_in_place() const {
    EXPECT_EQ(read_file(bundle_ / "marker"), "old");
    EXPECT_EQ(read_file(bundle_ / "talvo"), "old program");
    EXPECT_FALSE(fs::exists(bundle_ / "lib"));
  }
  void expect_new_in_place() const {
    EXPECT_EQ(read_file(bundle_ / "marker"), "new");
    EXPECT_EQ(read_file(bundle_ / "lib/extra"), "x");
    EXPECT_EQ(fs::status(bundle_).permissions(), fs::perms(0750));
    EXPECT_EQ(parent_entries(), std::set<std::string>{"Talvo app"});
  }

  TempDir sandbox_;
  fs::path parent_, bundle_;
  std::string archive_;
  std::shared_ptr<FaultyOps> ops_;
};

TEST_F(Install, ContentArchiveReplacesTheBundle) {
  auto before = fs::last_write_time(bundle_);
  Status st = install(archive_);
  ASSERT_TRUE(st.ok()) << st.error().message;
  expect_new_in_place();
  EXPECT_GE(fs::last_write_time(bundle_), before);
}

TEST_F(Install, ArchiveWithOneTopFolderUsesItsContent) {
  TempDir content;
  write_file(content.path() / "Talvo/talvo", "new program");
  write_file(content.path() / "Talvo/marker", "new");
  write_file(content.path() / "Talvo/lib/extra", "x");
  Status st = install(talvo::test::tar_gz_of(content.path()));
  ASSERT_TRUE(st.ok()) << st.error().message;
  expect_new_in_place();
  EXPECT_FALSE(fs::exists(bundle_ / "Talvo"));
}

TEST_F(Install, ArchiveWithoutTheProgramIsRefused) {
  TempDir content;
  write_file(content.path() / "marker", "new");
  write_file(content.path() / "readme", "no program here");
  Status st = install(talvo::test::tar_gz_of(content.path()));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message, HasSubstr("program talvo"));
  expect_old_in_place();
  EXPECT_EQ(parent_entries(), std::set<std::string>{"Talvo app"});
}

TEST_F(Install, EachFailingStepLeavesTheOldBundle) {
  struct Case {
    const char* name;
    std::function<void(FaultyOps&)> inject;
  };
  const std::vector<Case> cases = {
      {"unpack_folder", [](FaultyOps& o) { o.fail_temp_calls = {1}; }},
      {"unpack", [](FaultyOps& o) { o.fail_extract = true; }},
      {"mode", [](FaultyOps& o) { o.set_mode_err = EPERM; }},
      {"exchange_refused", [](FaultyOps& o) { o.exchange_err = EACCES; }},
      {"fallback_aside_folder",
       [](FaultyOps& o) {
         o.exchange_err = EINVAL;
         o.fail_temp_calls = {2};
       }},
      {"fallback_move_aside",
       [](FaultyOps& o) {
         o.exchange_err = EINVAL;
         o.rename_errs = {{1, EBUSY}};
       }},
      {"fallback_move_in",
       [](FaultyOps& o) {
         o.exchange_err = ENOSYS;
         o.rename_errs = {{2, EIO}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.inject(*ops_);
    Status st = install(archive_);
    EXPECT_FALSE(st.ok());
    expect_old_in_place();
    EXPECT_EQ(parent_entries(), std::set<std::string>{"Talvo app"});
  }
}

TEST_F(Install, FallbackWithoutAtomicSwapInstalls) {
  ops_->exchange_err = EINVAL;
  Status st = install(archive_);
  ASSERT_TRUE(st.ok()) << st.error().message;
  expect_new_in_place();
}

TEST_F(Install, CleanUpAndTouchFailuresDoNotUndoAnInstall) {
  ops_->remove_err = EIO;
  ops_->touch_err = EPERM;
  Status st = install(archive_);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(read_file(bundle_ / "marker"), "new");
}

TEST_F(Install, FailedRestoreNamesWhereTheOldBundleIs) {
  ops_->exchange_err = EINVAL;
  ops_->rename_errs = {{2, EIO}, {3, EIO}};
  Status st = install(archive_);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(fs::exists(bundle_));
  auto entries = parent_entries();
  ASSERT_EQ(entries.size(), 1u);
  const fs::path aside = parent_ / *entries.begin();
  EXPECT_THAT(st.error().message, HasSubstr("left at " + aside.string()));
  EXPECT_EQ(read_file(aside / "marker"), "old");
}

TEST_F(Install, AdministratorStepInstallsWithPathsAsArguments) {
  // A name that would run code if it were ever pasted into the shell text.
  const fs::path odd_parent = sandbox_.path() / "a'b \"$(touch pwned)\" ;x";
  fs::create_directories(odd_parent);
  fs::rename(bundle_, odd_parent / "Talvo app");
  parent_ = odd_parent;
  bundle_ = odd_parent / "Talvo app";
  ops_->writable_parent = false;
  Status st = install(archive_);
  ASSERT_TRUE(st.ok()) << st.error().message;
  expect_new_in_place();
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(sandbox_.path() / "pwned"));
}

TEST_F(Install, AdministratorStepFailuresLeaveTheOldBundle) {
  struct Case {
    const char* name;
    std::function<void(Install&)> inject;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"refused", [](Install& t) { t.ops_->run_fn = [](const auto&) -> Result<int> { return 126; }; }, "refused"},
      {"no_pkexec",
       [](Install& t) {
         t.ops_->run_fn = [](const auto&) -> Result<int> { return Error{"pkexec could not be started"}; };
       },
       "could not be asked"},
      {"staging_name_taken",
       [](Install& t) { fs::create_directory(t.parent_ / ".talvo-update-fixedsuffix"); }, "copied"},
      {"aside_name_taken", [](Install& t) { write_file(t.parent_ / ".talvo-previous-fixedsuffix", "x"); }, "copied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ops_->writable_parent = false;
    c.inject(*this);
    Status st = install(archive_);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message, HasSubstr(c.why));
    expect_old_in_place();
  }
}

TEST_F(Install, MissingBundleOrBuildFolderIsRefused) {
  EXPECT_FALSE(Installer(ops_).install(archive_, sandbox_.path() / "nowhere", "talvo").ok());
  write_file(bundle_ / "CMakeCache.txt", "");
  Status st = install(archive_);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message, HasSubstr("build folder"));
  expect_old_in_place();
}

}  // namespace
}  // namespace talvo::shell
