// The window-state file: its exact text, reading it back, damaged files and
// things that are not a regular file, atomic replacement, the plug-in's
// folder, the monitor test, the size clamp and the position kept.
#include "shell/window_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_shell.hpp"

namespace talvo::shell {

// Failures show the numbers, not the bytes.
void PrintTo(const WindowState& s, std::ostream* os) {
  *os << s.width << "x" << s.height << " at " << s.x << "," << s.y << " (before " << s.prev_x << "," << s.prev_y << ")"
      << (s.maximized ? " maximized" : "") << (s.visible ? "" : " hidden") << (s.decorated ? "" : " bare")
      << (s.fullscreen ? " full screen" : "");
}

namespace {

namespace fs = std::filesystem;

// The field order matches main_text: 800x600 at 100,50, earlier at 90,40, not maximized, visible,
// decorated, not full screen.
const WindowState main_state{800, 600, 100, 50, 90, 40, false, true, true, false};

// The exact bytes expected for main_state under the name "main": a two-space indent, the members
// in this order and no newline at the end. Files are compared to it byte for byte.
const char* const main_text = R"({
  "main": {
    "width": 800,
    "height": 600,
    "x": 100,
    "y": 50,
    "prev_x": 90,
    "prev_y": 40,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  }
})";

// Reads the whole file unchanged; a missing file gives "", since nothing can be read from it.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// Binary mode writes the text byte for byte and replaces any file already there.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Sorting makes the result independent of the order in which the directory lists entries; the
// tests use it to see that no temporary file is left.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// An empty map serializes as "{}", with no newline or indent.
TEST(WindowStateFile, OneWindowIsWrittenExactly) {
  EXPECT_EQ(serialize_window_states({{"main", main_state}}), main_text);
  EXPECT_EQ(serialize_window_states({}), "{}");
}

// Fractional sizes, negative positions and every flag flipped survive a round trip, and the map
// comparison checks both entries at once. Reading accepts any member order and ignores unknown
// members such as "later".
TEST(WindowStateFile, ReadsBackWhatItWrote) {
  std::map<std::string, WindowState> states{
      {"main", {1280.5, 720.25, -1920, -8, 0, 12.75, true, false, false, true}},
      {"other", main_state},
  };
  auto parsed = parse_window_states(serialize_window_states(states));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, states);
  // Members in another order, or extra ones, are still read.
  auto reordered = parse_window_states(
      R"({"main":{"fullscreen":false,"decorated":true,"visible":true,"maximized":false,)"
      R"("prev_y":40,"prev_x":90,"y":50,"x":100,"height":600,"width":800,"later":1}})");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->at("main"), main_state);
}

TEST(WindowStateFile, DamagedTextMeansNoSavedState) {
  // The eight members after width and height, so that each case below varies just one thing.
  const std::string good_tail = R"("x":1,"y":2,"prev_x":3,"prev_y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false)";
  struct Case {
    const char* name;
    std::string text;
  };
  // Each case must give no value at all, so one bad member discards the whole file. 1e300 is
  // refused though a double holds it, and 1e400 overflows a double. A string, 0 for false, null or
  // a negative size also count as damage.
  const Case cases[] = {
      {"empty", ""},
      {"truncated", "{"},
      {"half an entry", R"({"main": {"width": 800,)"},
      {"array", "[]"},
      {"string", R"("main")"},
      {"entry not an object", R"({"main": 5})"},
      {"missing member", R"({"main": {"width": 800, "height": 600}})"},
      {"number as text", R"({"main": {"width": "800", "height": 600, )" + good_tail + "}}"},
      {"flag as number", R"({"main": {"width": 800, "height": 600, "x":1,"y":2,"prev_x":3,"prev_y":4,"maximized":0,"visible":true,"decorated":true,"fullscreen":false}})"},
      {"null", R"({"main": {"width": null, "height": 600, )" + good_tail + "}}"},
      {"huge number", R"({"main": {"width": 1e300, "height": 600, )" + good_tail + "}}"},
      {"beyond double", R"({"main": {"width": 1e400, "height": 600, )" + good_tail + "}}"},
      {"negative size", R"({"main": {"width": -5, "height": 600, )" + good_tail + "}}"},
      {"not UTF-8 text", "\xff\xfe{}"},
      {"trailing garbage", std::string(main_text) + "x"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_window_states(c.text)) << c.name;
  // The same frame with good members parses, so each failure above comes from its one change.
  EXPECT_TRUE(parse_window_states(R"({"main": {"width": 800, "height": 600, )" + good_tail + "}}")) << "control";
}

// An 800-wide window at x = -700 keeps 100 units on the screen and passes; at -790 only 10 remain,
// and it fails. A top edge at y = -40 or y = 1075 fails, while a lower part hanging off the bottom
// is accepted. No monitors, a zero-sized monitor, a zero-sized window or a NaN position all fail.
TEST(WindowStateFile, MonitorTest) {
  const std::vector<MonitorRect> one{{0, 0, 1920, 1080}};
  // A second monitor to the left of the first, reaching above it.
  const std::vector<MonitorRect> two{{0, 0, 1920, 1080}, {-1280, -200, 1280, 1024}};
  // Copies main_state so only the geometry differs; the size defaults to 800x600.
  auto at = [](double x, double y, double w = 800, double h = 600) {
    WindowState s = main_state;
    s.x = x, s.y = y, s.width = w, s.height = h;
    return s;
  };
  struct Case {
    const char* name;
    WindowState state;
    // A reference to one of the vectors declared before the table, each of which outlives it.
    const std::vector<MonitorRect>& monitors;
    bool on;
  };
  const std::vector<MonitorRect> none;
  // A monitor of zero width and height, which must count as no monitor.
  const std::vector<MonitorRect> degenerate{{0, 0, 0, 0}};
  const Case cases[] = {
      {"inside", at(100, 100), one, true},
      {"mostly off to the left, title bar still grabbable", at(-700, 100), one, true},
      {"only a sliver on the left edge", at(-790, 100), one, false},
      {"far right", at(3000, 100), one, false},
      {"title bar below the bottom edge", at(100, 1075), one, false},
      {"title bar above the top edge", at(100, -40), one, false},
      {"bottom part off screen is fine", at(100, 900), one, true},
      {"on the left monitor", at(-1200, -150), two, true},
      {"above the left monitor", at(-1200, -400), two, false},
      {"in the gap above the primary", at(500, -300), two, false},
      {"small window fully inside", at(10, 10, 40, 20), one, true},
      {"no monitors", at(100, 100), none, false},
      {"a monitor of no size", at(0, 0), degenerate, false},
      {"window of no size", at(100, 100, 0, 0), one, false},
      {"not a number", at(std::numeric_limits<double>::quiet_NaN(), 100), one, false},
  };
  for (const auto& c : cases) EXPECT_EQ(position_on_monitors(c.state, c.monitors), c.on) << c.name;
}

// Each dimension is cut to the work area. A size that fits one of several areas is kept as it is.
// One that fits none is cut to the largest area: 1920x1050 holds 2016000 units against 1944000 for
// 1080x1800. With no usable area the size is left alone.
TEST(WindowStateFile, SizeBeyondEveryWorkAreaIsClamped) {
  const std::vector<MonitorRect> one{{0, 0, 1600, 1000}};
  // A portrait monitor beside a wider one, each less a panel.
  const std::vector<MonitorRect> two{{0, 0, 1920, 1050}, {1920, 0, 1080, 1800}};
  const std::vector<MonitorRect> none;
  const std::vector<MonitorRect> degenerate{{0, 0, 0, 0}};
  struct Case {
    const char* name;
    double width, height;
    const std::vector<MonitorRect>& work_areas;
    double want_width, want_height;
  };
  const Case cases[] = {
      {"fits", 1280, 832, one, 1280, 832},
      {"exactly the work area", 1600, 1000, one, 1600, 1000},
      {"far too large", 30000, 30000, one, 1600, 1000},
      {"too wide only", 2000, 700, one, 1600, 700},
      {"too tall only", 800, 1200, one, 800, 1000},
      {"too tall for one monitor, fits the other", 1000, 1700, two, 1000, 1700},
      {"fits neither: the largest work area", 1950, 1900, two, 1920, 1050},
      {"no work area", 30000, 30000, none, 30000, 30000},
      {"a work area of no size", 30000, 30000, degenerate, 30000, 30000},
  };
  // want starts as a copy, so only width and height may change and every other field must come
  // back as it was.
  for (const auto& c : cases) {
    WindowState s = main_state;
    s.width = c.width, s.height = c.height;
    WindowState want = s;
    want.width = c.want_width, want.height = c.want_height;
    EXPECT_EQ(fit_size_to_work_areas(s, c.work_areas), want) << c.name;
  }
}

// The whole window, title bar and borders included, must fit a work area:
// the first-run size as much as a saved one.
TEST(WindowStateFile, SizeIsFittedWithTheFrameAroundIt) {
  const std::vector<MonitorRect> laptop{{0, 0, 1280, 800}};
  const std::vector<MonitorRect> large{{0, 0, 1600, 1000}};
  const std::vector<MonitorRect> netbook{{0, 0, 1024, 600}};
  const std::vector<MonitorRect> two{{0, 0, 1920, 1050}, {1920, 0, 1080, 1800}};
  const std::vector<MonitorRect> none;
  // A title bar the toolkit draws itself; a window manager's frame (borders
  // of 1, a title bar of 22 and a bottom handle of 5); the content minimum.
  const FitRules title_bar{0, 37, 900, 600};
  const FitRules wm_frame{2, 27, 900, 600};
  struct Case {
    const char* name;
    double width, height;
    const std::vector<MonitorRect>& work_areas;
    FitRules rules;
    double want_width, want_height;
  };
  // At 1790 + 37 the window is too tall for the 1800 portrait area, so it falls back to the
  // largest area less the frame: 1050 - 37 = 1013. On the 1024x600 netbook the height would be
  // 563, but the 600 minimum is kept. A window already below the minimum stays small, and a
  // negative or NaN frame counts as zero.
  const Case cases[] = {
      {"first run on a 1280x800 screen", 1280, 832, laptop, title_bar, 1280, 763},
      {"first run on a larger screen", 1280, 832, large, title_bar, 1280, 832},
      {"title bar just fits", 1280, 763, laptop, title_bar, 1280, 763},
      {"one unit too tall with the title bar", 1280, 764, laptop, title_bar, 1280, 763},
      {"saved larger than the screen", 3000, 2000, large, wm_frame, 1598, 973},
      {"too wide only, with borders", 1600, 700, large, wm_frame, 1598, 700},
      {"fits neither monitor with its frame", 1000, 1790, two, title_bar, 1000, 1013},
      {"fits the portrait monitor with its frame", 1000, 1763, two, title_bar, 1000, 1763},
      {"screen below the minimum: the minimum wins", 1280, 832, netbook, title_bar, 1024, 600},
      {"smaller than the minimum is never grown", 800, 500, laptop, title_bar, 800, 500},
      {"no work area", 3000, 2000, none, title_bar, 3000, 2000},
      {"a frame of no sense counts as none", 3000, 2000, large, FitRules{-40, std::nan(""), 0, 0}, 1600, 1000},
  };
  for (const auto& c : cases) {
    WindowState s = main_state;
    s.width = c.width, s.height = c.height;
    WindowState want = s;
    want.width = c.want_width, want.height = c.want_height;
    EXPECT_EQ(fit_size_to_work_areas(s, c.work_areas, c.rules), want) << c.name;
  }
}

// Where the system never tells a window its place, the position saved
// before is kept, whatever the toolkit makes up.
TEST(WindowStateFile, SettledGeometryKeepsAPositionNobodyReported) {
  const WindowState kept = main_state;  // at 100,50, before that at 90,40
  struct Case {
    const char* name;
    std::optional<WindowPoint> position;
    double x, y, prev_x, prev_y;
  };
  // A move puts the old position into prev_x and prev_y. A report of the same place, or no report,
  // leaves both position and prev as saved. The size always takes the new values.
  const Case cases[] = {
      {"resized in place", WindowPoint{100, 50}, 100, 50, 90, 40},
      {"moved", WindowPoint{300, 200}, 300, 200, 100, 50},
      {"position unknown", std::nullopt, 100, 50, 90, 40},
  };
  for (const auto& c : cases) {
    WindowState want = kept;
    want.width = 1000, want.height = 700;
    want.x = c.x, want.y = c.y, want.prev_x = c.prev_x, want.prev_y = c.prev_y;
    EXPECT_EQ(settled_geometry(kept, 1000, 700, c.position), want) << c.name;
  }
  // Never placed and never told: the origin, not a made-up place.
  EXPECT_EQ(settled_geometry(WindowState{}, 1280, 763, std::nullopt),
            (WindowState{1280, 763, 0, 0, 0, 0, false, true, true, false}));
}

// The plug-in over a fake application whose configuration folder is in a
// temporary XDG_CONFIG_HOME.
class WindowStatePluginTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, which is why a writable array is used, and gives each test
  // its own folder. Both variables point under it before any plug-in is set up. dir_ is
  // config/<identifier>, where the file is expected.
  void SetUp() override {
    char tmpl[] = "/tmp/talvo-ws-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    config::AppConfig cfg{};
    cfg.settings.identifier = "app.talvo.test";
    shell_ = std::make_unique<test::FakeShell>(std::move(cfg));
    dir_ = root_ / "config" / "app.talvo.test";
  }
  // The fake shell is destroyed first, then the whole temporary tree is removed.
  void TearDown() override {
    shell_.reset();
    fs::remove_all(root_);
  }
  // A fresh plug-in whose setup must succeed; each call stands for another run of the application,
  // reading the file anew.
  std::unique_ptr<WindowStatePlugin> started() {
    auto p = std::make_unique<WindowStatePlugin>();
    EXPECT_TRUE(p->setup(shell_->app()));
    return p;
  }

  fs::path root_, dir_;
  std::unique_ptr<test::FakeShell> shell_;
};

// The folder must have mode 0700, and the file no group or other bits. The second plug-in reads
// what the first flushed, and a window never saved has no value.
TEST_F(WindowStatePluginTest, UpdateWritesTheFileInAPrivateFolderAndTheNextRunReadsIt) {
  auto p = started();
  EXPECT_EQ(p->path(), dir_ / ".window-state.json");
  EXPECT_FALSE(p->saved("main"));
  p->update("main", main_state);
  p->flush();
  EXPECT_EQ(read_text(dir_ / ".window-state.json"), main_text);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / ".window-state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "geometry is the user's own";
  p.reset();

  auto next = started();
  ASSERT_TRUE(next->saved("main"));
  EXPECT_EQ(*next->saved("main"), main_state);
  EXPECT_FALSE(next->saved("other"));
}

// on_exit writes the state as flush does, replacing the damaged text as a whole.
TEST_F(WindowStatePluginTest, ADamagedFileIsIgnoredAndReplacedOnTheNextSave) {
  fs::create_directories(dir_);
  write_text(dir_ / ".window-state.json", R"({"main": {"width": "wide"}})");
  auto p = started();
  EXPECT_FALSE(p->saved("main"));
  p->update("main", main_state);
  p->on_exit();
  EXPECT_EQ(read_text(dir_ / ".window-state.json"), main_text);
}

// Something other than a regular file of sane size in the file's place
// counts as no saved state, at once, and the next save replaces it.
TEST_F(WindowStatePluginTest, OnlyARegularFileOfSaneSizeIsRead) {
  const fs::path file = dir_ / ".window-state.json";
  // A good file reached only through a symlink. After the save the link must have become a regular
  // file, and this file must still hold its text.
  const fs::path elsewhere = root_ / "elsewhere.json";
  write_text(elsewhere, main_text);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // A FIFO would block a reader that has no writer. The oversized file is main_text plus 64 KiB of
  // spaces, just past the bound checked at the end.
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link to a good file", [&] { fs::create_symlink(elsewhere, file); }},
      {"an oversized file", [&] { write_text(file, std::string(main_text) + std::string(64 * 1024, ' ')); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.make();
    auto p = started();
    // Reading on another thread with a five-second limit turns a read stuck on the FIFO into a
    // failure instead of a hung test.
    auto saved = std::async(std::launch::async, [&] { return p->saved("main"); });
    if (saved.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Let a reader stuck on the FIFO go before failing.
      int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << c.name << ": reading the file did not finish";
    }
    // get() waits for the read, which by now has finished or been let go.
    EXPECT_FALSE(saved.get()) << c.name;
    p->update("main", main_state);
    p->flush();
    // symlink_status does not follow a link, so it tells a replaced link from one still in place.
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular) << c.name;
    EXPECT_EQ(read_text(file), main_text) << c.name;
    EXPECT_EQ(read_text(elsewhere), main_text) << c.name;
  }
  // A file just within the bound is still read.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  // Padded with spaces to exactly 65536 bytes, a size that must still be read.
  write_text(file, std::string(main_text) + std::string(64 * 1024 - std::string(main_text).size(), ' '));
  EXPECT_EQ(started()->saved("main"), main_state);
}

// The file holds only "other". After saving "main", both entries must be there, with other's x of
// 5 unchanged, so a save merges with what was read.
TEST_F(WindowStatePluginTest, OtherWindowsInTheFileAreKept) {
  fs::create_directories(dir_);
  WindowState other = main_state;
  other.x = 5;
  write_text(dir_ / ".window-state.json", serialize_window_states({{"other", other}}));
  auto p = started();
  p->update("main", main_state);
  p->flush();
  auto parsed = parse_window_states(read_text(dir_ / ".window-state.json"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (std::map<std::string, WindowState>{{"main", main_state}, {"other", other}}));
}

TEST_F(WindowStatePluginTest, ManyUpdatesLeaveTheNewestStateAndNoTemporaryFiles) {
  auto p = started();
  WindowState s = main_state;
  // Only the last of the 200 states, x = 199, may end up in the file.
  for (int i = 0; i < 200; ++i) {
    s.x = i;
    p->update("main", s);
  }
  // Values no screen has are not saved.
  WindowState bad = s;
  bad.width = std::numeric_limits<double>::infinity();
  // The infinite width is refused, so the x = 199 state stays the newest one saved.
  p->update("main", bad);
  p->flush();
  // The folder must hold the one file and nothing else.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{".window-state.json"});
  auto parsed = parse_window_states(read_text(dir_ / ".window-state.json"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("main"), s);
}

TEST_F(WindowStatePluginTest, AFailedWriteLeavesNoTemporaryFileBehind) {
  // A folder where the file should be: the rename over it fails.
  fs::create_directories(dir_ / ".window-state.json");
  // The file inside shows that the folder in the way is left as it was.
  write_text(dir_ / ".window-state.json" / "keep", "x");
  auto p = started();
  p->update("main", main_state);
  p->flush();
  // After the failed write no temporary file may remain beside the folder.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{".window-state.json"});
  EXPECT_EQ(read_text(dir_ / ".window-state.json" / "keep"), "x");
}

TEST_F(WindowStatePluginTest, WithoutAConfigurationFolderNothingIsKept) {
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // getpwuid still names a home; an identifier that cannot be a folder name
  // leaves the plug-in without a file.
  config::AppConfig cfg{};
  // An identifier with ".." gives no file path, so path() is empty. Updates are still kept in
  // memory, as saved() shows.
  cfg.settings.identifier = "../escape";
  test::FakeShell shell(std::move(cfg));
  WindowStatePlugin p;
  EXPECT_TRUE(p.setup(shell.app()));
  EXPECT_FALSE(p.path());
  p.update("main", main_state);
  p.flush();
  EXPECT_EQ(*p.saved("main"), main_state);
}

}  // namespace
}  // namespace talvo::shell
