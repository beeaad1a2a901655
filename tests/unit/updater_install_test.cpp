// Unpacking and installation in temp folders: hostile archives are refused
// with nothing written outside the unpack folder, and whatever step fails,
// the installed bundle stays where it was (or the error says where it is).
// Only a folder marked as the application's own is ever replaced, and only
// by a folder that carries the same mark.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "updater/archive.hpp"
#include "updater/install.hpp"
#include "updater/privileged.hpp"
#include "updater/signature.hpp"
#include "updater/staging.hpp"
#include "updater_test_helpers.hpp"

namespace talvo::updater {
namespace {

namespace fs = std::filesystem;
using talvo::test::ArchiveEntry;
using talvo::test::make_archive;
using talvo::test::read_file;
using talvo::test::TempDir;
using talvo::test::write_file;
using talvo::test::write_marker;
using ::testing::HasSubstr;

// Bytes that gzip cannot shrink, so that an archive is as large as its content.
std::string noise(size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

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

TEST(UpdateArchive, ArchivesPastTheBoundsAreRefused) {
  TempDir dir;
  const std::string archive = make_archive({
      ArchiveEntry::folder("lib"),
      ArchiveEntry::regular("talvo", std::string(600, 'a')),
      ArchiveEntry::regular("lib/data", std::string(600, 'b')),
  });
  struct Case {
    const char* name;
    UnpackLimits limits;
    const char* why;
  };
  const uint64_t huge = uint64_t{1} << 62;
  const Case cases[] = {
      {"total_size", {1000, 100, 0}, "more than 1000 bytes"},
      {"entry_count", {huge, 2, 0}, "more than 2 entries"},
      {"free_space_margin", {huge, 100, huge}, "does not fit on the disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir.path() / c.name;
    fs::create_directory(dest);
    Status st = extract_update_archive(archive, dest, c.limits);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message, HasSubstr(c.why));
  }
  // The same archive within its bounds.
  const fs::path dest = dir.path() / "fits";
  fs::create_directory(dest);
  EXPECT_TRUE(extract_update_archive(archive, dest, {1200, 3, 0}).ok());
}

TEST(UpdateArchive, AStopEndsTheUnpack) {
  TempDir dir;
  const std::atomic<bool> stop{true};
  Status st = extract_update_archive(make_archive({ArchiveEntry::regular("talvo", "x")}), dir.path(), {}, &stop);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message, HasSubstr("stopped"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The marker of the bundle an archive holds, read without unpacking: where
// an installation would find it, and only as a plain file.
TEST(UpdateArchive, ABundleFileIsReadWhereTheInstallationFindsIt) {
  using E = ArchiveEntry;
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    std::optional<std::string> want;  // the content; none with `why` empty: no such file
    const char* why;                  // the error, when there is one
  };
  const std::vector<Case> cases = {
      {"at_the_top", {E::regular("./talvo", "p"), E::regular("./m.json", "top")}, "top", ""},
      {"in_the_one_folder", {E::folder("T"), E::regular("T/talvo", "p"), E::regular("T/m.json", "inside")}, "inside", ""},
      {"folder_without_its_own_entry", {E::regular("T/m.json", "inside")}, "inside", ""},
      {"a_folder_beside_a_file", {E::folder("T"), E::regular("T/m.json", "inside"), E::regular("m.json", "top")},
       "top", ""},
      {"two_folders", {E::regular("T/m.json", "t"), E::regular("U/m.json", "u")}, std::nullopt, ""},
      {"deeper_only", {E::regular("T/sub/m.json", "deep")}, std::nullopt, ""},
      {"later_entry_wins", {E::regular("m.json", "first"), E::regular("talvo", "p"), E::regular("m.json", "last")},
       "last", ""},
      {"a_symlink", {E::regular("talvo", "p"), E::link("m.json", "talvo")}, std::nullopt, "not a regular file"},
      {"a_hard_link", {E::regular("talvo", "p"), E::hard("m.json", "talvo")}, std::nullopt, "not a regular file"},
      {"too_large", {E::regular("talvo", "p"), E::regular("m.json", std::string(5000, 'x'))}, std::nullopt, "too large"},
      {"a_name_with_dot_dot", {E::regular("../m.json", "x")}, std::nullopt, "'..'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_bundle_file(make_archive(c.entries), "m.json", 4096);
    if (*c.why) {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().message, HasSubstr(c.why));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_FALSE(read_bundle_file("not an archive", "m.json", 4096).ok());
}

// ---- Running the administrator step ------------------------------------------

TEST(PrivilegedStep, OnlyTheExactCommandLineAsksForIt) {
  struct Case {
    std::vector<const char*> argv;
    bool asks;
  };
  const Case cases[] = {
      {{"talvo", "--privileged-install"}, true},
      {{"/usr/local/lib/talvo/talvo", "--privileged-install"}, true},
      {{"talvo"}, false},
      {{"talvo", "--privileged-install", "/tmp/x"}, false},
      {{"talvo", "--privileged-install="}, false},
      {{"talvo", "--Privileged-Install"}, false},
      {{"talvo", "privileged-install"}, false},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = c.argv;
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    EXPECT_EQ(is_privileged_install_call(argc, argv.data()), c.asks) << argc << " " << argv[argc - 1];
  }
}

TEST(InstallOpsRun, InputArrivesSealedAndOutputAndStatusComeBack) {
  InstallOps ops;
  // The program tries to change what it reads first; it cannot.
  auto ran =
      ops.run({"sh", "-c", "(printf changed >&0) 2>/dev/null; cat; echo; exit 3"}, {"sig", "\n", "archive"}, nullptr);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_EQ(ran->status, 3);
  EXPECT_EQ(ran->output, "sig\narchive\n");
  EXPECT_THAT(ops.run({"no-such-program-of-talvo"}, {}, nullptr).error().message, HasSubstr("could not be started"));
}

TEST(InstallOpsRun, AStopEndsTheWait) {
  InstallOps ops;
  std::atomic<bool> stop{false};
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  auto ran = ops.run({"sleep", "600"}, {}, &stop);
  later.join();
  ASSERT_FALSE(ran.ok());
  EXPECT_THAT(ran.error().message, HasSubstr("ending"));
}

// ---- Installation ----------------------------------------------------------

// Real operations, each of which can be told to fail.
struct FaultyOps : InstallOps {
  bool writable_parent = true;
  std::set<int> fail_temp_calls;  // 1-based call numbers of make_temp_dir
  bool fail_extract = false;
  // Runs around the real unpack (before it, and after it with its outcome).
  std::function<void(const std::atomic<bool>*)> before_extract, after_extract;
  rlim_t file_size_limit = 0;  // when set, writes past this size fail (EFBIG)
  int set_mode_err = 0;
  int exchange_err = 0;
  std::map<int, int> rename_errs;  // 1-based call number -> errno
  int remove_err = 0;
  int touch_err = 0;
  std::function<Result<ProgramExit>(const std::vector<std::string>&, const std::vector<std::string_view>&)> run_fn;
  int temp_calls = 0, rename_calls = 0;

  bool writable(const fs::path&) override { return writable_parent; }
  Result<fs::path> make_temp_dir(const fs::path& dir, std::string_view prefix) override {
    if (fail_temp_calls.count(++temp_calls)) return Error{"injected"};
    return InstallOps::make_temp_dir(dir, prefix);
  }
  Status extract(std::string_view a, const fs::path& d, const std::atomic<bool>* stop) override {
    if (before_extract) before_extract(stop);
    Status st = extract_with_faults(a, d, stop);
    if (after_extract) after_extract(stop);
    return st;
  }
  Status extract_with_faults(std::string_view a, const fs::path& d, const std::atomic<bool>* stop) {
    if (fail_extract) {
      write_file(d / "partial", "half");  // a partial unpack must be cleaned away
      return Error{"injected"};
    }
    if (file_size_limit) {
      // The disk refuses part of a write, as a full one does.
      rlimit old{};
      ::getrlimit(RLIMIT_FSIZE, &old);
      rlimit low = old;
      low.rlim_cur = file_size_limit;
      auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
      ::setrlimit(RLIMIT_FSIZE, &low);
      Status st = InstallOps::extract(a, d, stop);
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, old_handler);
      return st;
    }
    return InstallOps::extract(a, d, stop);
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
  Result<ProgramExit> run(const std::vector<std::string>& argv, const std::vector<std::string_view>& input,
                          const std::atomic<bool>*) override {
    return run_fn(argv, input);
  }
};

// One key pair for the whole run: minisign makes it once.
const talvo::test::MinisignKeys& test_keys() {
  static const talvo::test::MinisignKeys keys;
  return keys;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = sandbox_.path() / "apps";
    fs::remove_all(parent_);  // tests that run several cases start each afresh
    bundle_ = parent_ / "Talvo app";
    write_file(bundle_ / "talvo", "old program");
    write_file(bundle_ / "marker", "old");
    write_marker(bundle_);
    fs::permissions(bundle_, fs::perms(0750));
    TempDir content;
    write_file(content.path() / "talvo", "new program");
    write_file(content.path() / "marker", "new");
    write_file(content.path() / "lib/extra", "x");
    write_marker(content.path(), talvo::test::test_identifier, "1.2.0");
    archive_ = talvo::test::tar_gz_of(content.path());
    ops_ = std::make_shared<FaultyOps>();
    ops_->run_fn = [this](const auto& argv, const auto& input) { return run_as_administrator(argv, input); };
  }

 public:
  Status install(const std::string& archive) {
    return Installer(ops_).install(archive, bundle_, "talvo", test_keys().sign(archive));
  }
  // Stands in for pkexec: the administrator step runs in this process (the
  // tests own the folders), with the program that pkexec was given and the
  // request as the bytes it would read.
  Result<ProgramExit> run_as_administrator(const std::vector<std::string>& argv,
                                           const std::vector<std::string_view>& input) {
    pkexec_argv_ = argv;
    if (argv.size() != 3 || argv[0] != "pkexec") return ProgramExit{127, ""};
    std::string request;
    for (std::string_view piece : input) request += piece;
    auto outcome =
        privileged_install(request, argv[1], test_keys().pubkey_base64(), talvo::test::test_identifier, ops_, nullptr);
    return ProgramExit{outcome.status, outcome.message};
  }
  // The administrator step, run here as pkexec would start it, on the
  // request the program would send for `archive` signed with the test key.
  PrivilegedOutcome step_as_root(const std::string& archive) {
    return privileged_install(test_keys().sign(archive) + "\n" + archive, bundle_ / "talvo",
                              test_keys().pubkey_base64(), talvo::test::test_identifier, ops_, nullptr);
  }
  // A signed-to-be archive of a release that names `version`.
  static std::string release_archive(std::string_view version) {
    TempDir content;
    write_file(content.path() / "talvo", "release program");
    write_file(content.path() / "marker", "release");
    write_marker(content.path(), talvo::test::test_identifier, version);
    return talvo::test::tar_gz_of(content.path());
  }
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
  std::vector<std::string> pkexec_argv_;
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
  write_marker(content.path() / "Talvo");
  Status st = install(talvo::test::tar_gz_of(content.path()));
  ASSERT_TRUE(st.ok()) << st.error().message;
  expect_new_in_place();
  EXPECT_FALSE(fs::exists(bundle_ / "Talvo"));
}

TEST_F(Install, ArchiveWithoutTheProgramIsRefused) {
  TempDir content;
  write_file(content.path() / "marker", "new");
  write_file(content.path() / "readme", "no program here");
  write_marker(content.path());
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
      {"past_the_size_bound", [](FaultyOps& o) { o.limits.max_total_bytes = 10; }},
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

TEST_F(Install, LeftoverStagingFoldersAreSweptBeforeTheUnpack) {
  for (bool as_user : {true, false}) {
    SCOPED_TRACE(as_user ? "as the user" : "as the administrator");
    SetUp();
    write_file(parent_ / ".talvo-update-k1lled" / staging_marker, std::string(talvo::test::test_identifier) + "\n");
    write_file(parent_ / ".talvo-update-k1lled/content/talvo", "half an update");
    ops_->writable_parent = as_user;
    Status st = install(archive_);
    ASSERT_TRUE(st.ok()) << st.error().message;
    expect_new_in_place();
  }
}

// The process's way out stops an installation and waits until it has
// cleaned up: while the archive is unpacked, and between the unpack and
// the swap.
TEST_F(Install, AStopLeavesTheOldBundleAndNoStagingFolder) {
  for (bool during_unpack : {true, false}) {
    SCOPED_TRACE(during_unpack ? "during the unpack" : "before the swap");
    SetUp();
    auto stop = std::make_shared<InstallStop>();
    std::promise<void> reached;
    auto wait_for_stop = [&](const std::atomic<bool>* flag) {
      reached.set_value();
      while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    (during_unpack ? ops_->before_extract : ops_->after_extract) = wait_for_stop;
    Status st;
    std::thread installing([&] { st = Installer(ops_, stop).install(archive_, bundle_, "talvo"); });
    reached.get_future().wait();
    EXPECT_TRUE(stop->stop_and_wait(std::chrono::seconds(60)));
    installing.join();
    ASSERT_FALSE(st.ok());
    expect_old_in_place();
    EXPECT_EQ(parent_entries(), std::set<std::string>{"Talvo app"});
    // Once stopped, nothing more is installed.
    ops_->before_extract = ops_->after_extract = nullptr;
    Status later = Installer(ops_, stop).install(archive_, bundle_, "talvo");
    ASSERT_FALSE(later.ok());
    EXPECT_THAT(later.error().message, HasSubstr("ending"));
    expect_old_in_place();
  }
}

TEST_F(Install, AdministratorStepRunsTheInstalledProgramAndInstallsWhatItVerified) {
  // A name that would run code if it were ever pasted into a shell text.
  const fs::path odd_parent = sandbox_.path() / "a'b \"$(touch pwned)\" ;x";
  fs::create_directories(odd_parent);
  fs::rename(bundle_, odd_parent / "Talvo app");
  parent_ = odd_parent;
  bundle_ = odd_parent / "Talvo app";
  // Set-user and set-group bits in the archive never reach the disk.
  TempDir content;
  write_file(content.path() / "talvo", "new program");
  write_file(content.path() / "marker", "new");
  write_file(content.path() / "lib/extra", "x");
  fs::permissions(content.path() / "talvo", fs::perms(06755));
  write_marker(content.path(), talvo::test::test_identifier, "1.2.0");
  ops_->writable_parent = false;
  Status st = install(talvo::test::tar_gz_of(content.path()));
  ASSERT_TRUE(st.ok()) << st.error().message;
  expect_new_in_place();
  EXPECT_EQ(pkexec_argv_, (std::vector<std::string>{"pkexec", (bundle_ / "talvo").string(), "--privileged-install"}));
  EXPECT_EQ(fs::status(bundle_ / "talvo").permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(sandbox_.path() / "pwned"));
}

TEST_F(Install, AdministratorStepFailuresLeaveTheOldBundle) {
  struct Case {
    const char* name;
    std::function<void(Install&)> inject;  // may replace what the step is run with
    const char* why;
  };
  // The request as the step reads it, changed in one way.
  auto request_with = [](std::function<std::string(const std::string&)> change) {
    return [change](Install& t) {
      t.ops_->run_fn = [&t, change](const auto& argv, const auto& input) {
        std::string request;
        for (std::string_view piece : input) request += piece;
        return t.run_as_administrator(argv, {change(request)});
      };
    };
  };
  const std::vector<Case> cases = {
      {"refused",
       [](Install& t) {
         t.ops_->run_fn = [](const auto&, const auto&) -> Result<ProgramExit> { return ProgramExit{126, ""}; };
       },
       "refused"},
      {"no_pkexec",
       [](Install& t) {
         t.ops_->run_fn = [](const auto&, const auto&) -> Result<ProgramExit> {
           return Error{"pkexec could not be started"};
         };
       },
       "could not be asked"},
      {"archive_changed_after_signing",
       request_with([](const std::string& request) {
         std::string r = request;
         r.back() ^= 1;
         return r;
       }),
       "signature does not verify"},
      {"signed_with_another_key",
       request_with([](const std::string& request) {
         const talvo::test::MinisignKeys other;
         const std::string archive = request.substr(request.find('\n') + 1);
         return other.sign(archive) + "\n" + archive;
       }),
       "signature does not verify"},
      {"no_signature_line",
       request_with([](const std::string& request) { return request.substr(request.find('\n') + 1); }),
       "signature"},
      {"parent_open_to_others", [](Install& t) { fs::permissions(t.parent_, fs::perms(0777)); }, "others may change"},
      {"bundle_open_to_others", [](Install& t) { fs::permissions(t.bundle_, fs::perms(0770)); }, "others may change"},
      {"swap_fails_as_root", [](Install& t) { t.ops_->exchange_err = EACCES; }, "could not install"},
      // A genuine but older release (or the installed one again) offered
      // for consent by whoever can start the step.
      {"same_release_again", [](Install& t) { t.archive_ = t.release_archive("1.0.1"); }, "not newer"},
      {"older_release", [](Install& t) { t.archive_ = t.release_archive("0.9.0"); }, "not newer"},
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
    EXPECT_EQ(parent_entries(), std::set<std::string>{"Talvo app"});
  }
}

TEST_F(Install, AdministratorStepRefusesAFolderOfAnotherProgram) {
  write_marker(bundle_, "org.example.other");
  auto outcome = step_as_root(archive_);
  EXPECT_EQ(outcome.status, privileged_refused);
  EXPECT_THAT(outcome.message, HasSubstr("org.example.other"));
  expect_old_in_place();
}

// An archive packed with a careless umask gives every file and folder to
// everyone; root installs none of that.
TEST_F(Install, AdministratorStepClosesWhatThePackerLeftOpen) {
  ArchiveEntry open_folder = ArchiveEntry::folder("Talvo/icons");
  open_folder.mode = 0777;
  ArchiveEntry top = ArchiveEntry::folder("Talvo");
  top.mode = 0777;
  archive_ = make_archive({
      top,
      ArchiveEntry::regular("Talvo/talvo", "new program", 0777),
      ArchiveEntry::regular("Talvo/marker", "new", 0666),
      ArchiveEntry::regular("Talvo/talvo-app.json",
                            R"({"identifier": "app.talvo.desktop", "version": "1.2.0"})", 0666),
      ArchiveEntry::regular("Talvo/lib/extra", "x", 0606),
      open_folder,
      ArchiveEntry::regular("Talvo/icons/talvo.png", "png", 0664),
      ArchiveEntry::regular("Talvo/icons/run", "#!/bin/sh\n", 0710),
      ArchiveEntry::link("Talvo/icons/current", "talvo.png"),
  });
  ops_->writable_parent = false;
  Status st = install(archive_);
  ASSERT_TRUE(st.ok()) << st.error().message;
  expect_new_in_place();
  const std::map<std::string, unsigned> want = {
      {"talvo", 0755},     {"marker", 0644},           {"talvo-app.json", 0644}, {"lib", 0755},
      {"lib/extra", 0644}, {"icons", 0755},            {"icons/talvo.png", 0644}, {"icons/run", 0755},
  };
  for (const auto& [rel, mode] : want) {
    struct stat st_file {};
    ASSERT_EQ(::lstat((bundle_ / rel).c_str(), &st_file), 0) << rel;
    EXPECT_EQ(st_file.st_mode & 07777, mode) << rel;
  }
}

// Two steps for one installed folder run one after the other, each judging
// the version it replaces when it swaps: 9.9.8, slow to unpack, and 9.9.9,
// asked for meanwhile, end with 9.9.9 in place.
TEST_F(Install, AdministratorStepsRunOneAtATimeAndTheNewestStays) {
  const std::string older = release_archive("9.9.8"), newer = release_archive("9.9.9");
  std::future<PrivilegedOutcome> second;
  std::atomic<bool> first_unpack{true};
  ops_->before_extract = [&](const std::atomic<bool>*) {
    if (!first_unpack.exchange(false)) return;
    // The first step, while it unpacks: the second one starts, and is given
    // time to finish if nothing holds it back.
    second = std::async(std::launch::async, [&] { return step_as_root(newer); });
    second.wait_for(std::chrono::seconds(1));
  };
  PrivilegedOutcome first = step_as_root(older);
  EXPECT_EQ(first.status, 0) << first.message;
  PrivilegedOutcome later = second.get();
  EXPECT_EQ(later.status, 0) << later.message;
  EXPECT_THAT(read_file(bundle_ / "talvo-app.json"), HasSubstr("9.9.9"));
  EXPECT_EQ(parent_entries(), std::set<std::string>{"Talvo app"});

  // A newer release put in place while a step unpacks (by a step that took
  // no lock, say) is never replaced by an older one.
  ops_->before_extract = nullptr;
  ops_->after_extract = [&](const std::atomic<bool>*) { write_marker(bundle_, talvo::test::test_identifier, "10.0.0"); };
  PrivilegedOutcome overtaken = step_as_root(release_archive("9.9.10"));
  EXPECT_EQ(overtaken.status, privileged_failed);
  EXPECT_THAT(overtaken.message, HasSubstr("not newer"));
  EXPECT_THAT(read_file(bundle_ / "talvo-app.json"), HasSubstr("10.0.0"));
  EXPECT_EQ(read_file(bundle_ / "marker"), "release");
  EXPECT_EQ(parent_entries(), std::set<std::string>{"Talvo app"});
}

// A genuine release that is not newer costs no consent and is never
// unpacked: the program refuses it before asking, and root refuses it
// before it unpacks, whatever the manifest said of it.
TEST_F(Install, AStaleReleaseIsRefusedBeforeConsentAndBeforeTheUnpack) {
  int unpacks = 0;
  for (const char* version : {"1.0.1", "0.9.0", "1.0.1-rc.1", "not a version"}) {
    SCOPED_TRACE(version);
    SetUp();
    ops_->before_extract = [&](const std::atomic<bool>*) { ++unpacks; };
    ops_->writable_parent = false;
    archive_ = release_archive(version);
    Status asked = install(archive_);
    ASSERT_FALSE(asked.ok());
    EXPECT_THAT(asked.error().message, HasSubstr("not newer"));
    EXPECT_TRUE(pkexec_argv_.empty()) << "consent was asked for";

    const auto outcome = step_as_root(archive_);
    EXPECT_EQ(outcome.status, privileged_refused);
    EXPECT_THAT(outcome.message, HasSubstr("not newer"));
    EXPECT_EQ(unpacks, 0);
    expect_old_in_place();
    EXPECT_EQ(parent_entries(), std::set<std::string>{"Talvo app"});
  }
}

// The installed version counts only where no one but root could have
// written it: a marker left open to others (or another user's) may have
// been rewritten to let an older release in.
TEST_F(Install, AdministratorStepTrustsOnlyARootHeldMarker) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> open_up;
  };
  std::vector<Case> cases = {
      {"writable_by_others", [](const fs::path& m) { fs::permissions(m, fs::perms(0666)); }},
      {"writable_by_the_group", [](const fs::path& m) { fs::permissions(m, fs::perms(0664)); }},
  };
  if (::geteuid() == 0)
    cases.push_back({"owned_by_another_user", [](const fs::path& m) { ASSERT_EQ(::chown(m.c_str(), 4242, 4242), 0); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    write_marker(bundle_, talvo::test::test_identifier, "0.0.1");
    c.open_up(bundle_ / "talvo-app.json");
    ops_->writable_parent = false;
    Status st = install(release_archive("0.9.0"));
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message, HasSubstr("others may change"));
    expect_old_in_place();
    EXPECT_THAT(read_file(bundle_ / "talvo-app.json"), HasSubstr("0.0.1"));
    EXPECT_EQ(parent_entries(), std::set<std::string>{"Talvo app"});
  }
}

// A signature text wrapped in lines (as base64 tools print it) installs on
// both paths alike.
TEST_F(Install, AWrappedSignatureInstallsOnBothPaths) {
  const std::string flat = test_keys().sign(archive_);
  ASSERT_GT(flat.size(), 76u);
  for (const char* line_end : {"\n", "\r\n"}) {
    SCOPED_TRACE(line_end[0] == '\r' ? "CR LF" : "LF");
    SetUp();
    std::string wrapped;
    for (size_t at = 0; at < flat.size(); at += 76) wrapped += flat.substr(at, 76) + line_end;
    // What the program checks before installing, whichever path follows.
    ASSERT_TRUE(verify_update_signature(archive_, test_keys().pubkey_base64(), wrapped).ok());
    ops_->writable_parent = false;
    Status st = Installer(ops_).install(archive_, bundle_, "talvo", wrapped);
    ASSERT_TRUE(st.ok()) << st.error().message;
    expect_new_in_place();
  }
}

TEST_F(Install, OnlyAMarkedFolderIsReplacedAndOnlyByOneMarkedAlike) {
  struct Case {
    const char* name;
    std::function<void(Install&)> prepare;  // changes the bundle or the archive
    const char* why;
  };
  auto archive_with = [](std::function<void(const fs::path&)> mark) {
    TempDir content;
    write_file(content.path() / "Talvo/talvo", "new program");
    write_file(content.path() / "Talvo/marker", "new");
    mark(content.path() / "Talvo");
    return talvo::test::tar_gz_of(content.path());
  };
  const std::vector<Case> cases = {
      {"installed_unmarked", [](Install& t) { fs::remove(t.bundle_ / "talvo-app.json"); }, "not a Talvo application"},
      {"installed_marker_is_a_link",
       [](Install& t) {
         write_marker(t.sandbox_.path());
         fs::remove(t.bundle_ / "talvo-app.json");
         fs::create_symlink(t.sandbox_.path() / "talvo-app.json", t.bundle_ / "talvo-app.json");
       },
       "not a regular file"},
      {"installed_marker_not_json", [](Install& t) { write_file(t.bundle_ / "talvo-app.json", "talvo"); },
       "not a JSON object"},
      {"installed_marker_without_identifier",
       [](Install& t) { write_file(t.bundle_ / "talvo-app.json", R"({"version": "1.0.1"})"); }, "no identifier"},
      {"update_unmarked", [&](Install& t) { t.archive_ = archive_with([](const fs::path&) {}); },
       "update is not a Talvo application"},
      {"update_of_another_program",
       [&](Install& t) { t.archive_ = archive_with([](const fs::path& d) { write_marker(d, "org.example.other"); }); },
       "org.example.other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.prepare(*this);
    for (bool as_user : {true, false}) {
      ops_->writable_parent = as_user;
      Status st = install(archive_);
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().message, HasSubstr(c.why));
      expect_old_in_place();
      EXPECT_EQ(parent_entries(), std::set<std::string>{"Talvo app"});
    }
  }
}

// A program whose data the disk cut short must never replace a working one.
TEST_F(Install, UnpackCutShortLeavesTheOldBundle) {
  TempDir content;
  write_file(content.path() / "talvo", noise(256 * 1024));
  write_marker(content.path());
  ops_->file_size_limit = 64 * 1024;
  Status st = install(talvo::test::tar_gz_of(content.path()));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message, HasSubstr("cannot be written (talvo)"));
  expect_old_in_place();
  EXPECT_EQ(parent_entries(), std::set<std::string>{"Talvo app"});
}

// A small file system of its own, unmounted when the test ends.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(Install, UnpackOntoAFullDiskLeavesTheOldBundle) {
  SmallDisk disk(sandbox_.path() / "small", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
  parent_ = sandbox_.path() / "small";
  bundle_ = parent_ / "Talvo app";
  write_file(bundle_ / "talvo", "old program");
  write_file(bundle_ / "marker", "old");
  write_marker(bundle_);
  TempDir content;
  write_file(content.path() / "talvo", noise(2 * 1024 * 1024));
  write_marker(content.path());
  const std::string big = talvo::test::tar_gz_of(content.path());
  for (uint64_t margin : {uint64_t{64} << 20, uint64_t{0}}) {
    SCOPED_TRACE(margin);
    ops_->limits.free_space_margin = margin;
    Status st = install(big);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message, HasSubstr("does not fit on the disk"));
    expect_old_in_place();
    EXPECT_EQ(parent_entries(), std::set<std::string>{"Talvo app"});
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

// ---- The step as the program's entry runs it ----------------------------------

// A line of /proc/<pid>/status ("VmRSS", "SigCgt"), its value as text.
std::string status_field(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(std::string(field) + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  return "";
}

// Starts the step in a child process with `input` as its standard input
// (its output thrown away), as pkexec starts the installed program.
pid_t start_step(int input) {
  const std::string pubkey = test_keys().pubkey_base64();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(input, STDIN_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::_exit(run_privileged_install(pubkey, talvo::test::test_identifier));
  }
  return pid;
}

// How the child ended (a wait status), or nothing when it still ran after
// `bound` (it is then killed).
std::optional<int> wait_for(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

// A step whose input never ends (its caller hung, say) still ends on the
// signals that end the program, refusing, with nothing changed.
TEST(PrivilegedEntry, ASignalEndsAStepWhoseRequestNeverArrives) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_EQ(::write(pipe_fds[1], "abc", 3), 3);  // part of a request, the rest never comes
    const pid_t pid = start_step(pipe_fds[0]);
    ::close(pipe_fds[0]);
    // Once the step catches the signal it waits on its input.
    const uint64_t bit = uint64_t{1} << (sig - 1);
    auto catches = [&] { return (std::stoull("0x" + status_field(pid, "SigCgt"), nullptr, 16) & bit) != 0; };
    for (int i = 0; i < 2000 && !catches(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(catches());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, sig);
    const auto status = wait_for(pid, std::chrono::seconds(20));
    ::close(pipe_fds[1]);
    ASSERT_TRUE(status.has_value()) << "the step went on waiting for its request";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by a signal it should have caught";
    EXPECT_EQ(WEXITSTATUS(*status), privileged_refused);
  }
}

// The request is read once into memory of its size: never a buffer that
// grows by copying, which holds it nearly twice over while it grows (up to
// 2 GB as root at the bound).
TEST(PrivilegedEntry, TheRequestIsHeldOnceInMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory hides the step's";
#endif
  // Just past a power of two, where a doubling buffer holds the most.
  const size_t size = size_t{68} << 20;
  UniqueFd request(::memfd_create("request", MFD_CLOEXEC));
  ASSERT_TRUE(request);
  const std::string block(size_t{1} << 20, 'x');
  ASSERT_TRUE(write_all(request.get(), "not a signature\n"));
  for (size_t written = 0; written + block.size() <= size; written += block.size())
    ASSERT_TRUE(write_all(request.get(), block));
  ASSERT_EQ(::lseek(request.get(), 0, SEEK_SET), 0);
  // The child starts as large as this process; what it adds is the step's.
  const long base_kib = std::stol(status_field(::getpid(), "VmRSS"));
  const pid_t pid = start_step(request.get());
  const auto status = wait_for(pid, std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value() && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), privileged_refused);
  rusage children {};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
  const double added = static_cast<double>(children.ru_maxrss - base_kib) * 1024;
  EXPECT_LT(added, 1.25 * static_cast<double>(size)) << "peak " << children.ru_maxrss << " KiB";
}

}  // namespace
}  // namespace talvo::updater
