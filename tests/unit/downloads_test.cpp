// Download destinations in a real temporary folder: the proposed name, the
// numbered names from 2 to 999, the fallback name, names held by downloads
// under way, names too long for the file system, the web view's bare
// suggestion reduced to a plain name, the folder made on first use, taken
// destinations refused, and the events left alone.
#include "window/downloads.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/fake_shell.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "talvo-downloads-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A fresh download folder holding the given files.
  fs::path folder_with(const std::vector<std::string>& files) {
    const fs::path dir = root_ / std::to_string(++folders_);
    fs::create_directories(dir);
    for (const auto& f : files) std::ofstream(dir / f) << "x";
    return dir;
  }
  static shell::DownloadEvent requested(const fs::path& proposed) {
    return shell::DownloadEvent{shell::DownloadEvent::Kind::requested, *net::Url::parse("https://talvo.app/f"),
                                proposed, std::nullopt, false};
  }

  // The main window's handler on the fake shell's window.
  bool handle(const fs::path& folder, DownloadsInFlight& in_flight, shell::DownloadEvent& event) {
    return on_download(folder, in_flight, *window_, event);
  }

  fs::path root_;
  int folders_ = 0;
  test::FakeShell shell_;
  std::shared_ptr<test::FakeWindow> window_ = shell_.add_window();
};

TEST_F(Downloads, UniqueNames) {
  struct Case {
    std::vector<std::string> existing;
    std::string proposed;  // the web view's destination
    std::string want;      // the chosen file name in the folder
  };
  const Case cases[] = {
      {{}, "/proposed/report.pdf", "report.pdf"},
      {{"report.pdf"}, "/proposed/report.pdf", "report (2).pdf"},
      {{"report.pdf", "report (2).pdf"}, "/proposed/report.pdf", "report (3).pdf"},
      {{"report.pdf", "report (3).pdf"}, "/proposed/report.pdf", "report (2).pdf"},
      {{"report (2).pdf"}, "/proposed/report.pdf", "report.pdf"},
      {{"archive.tar.gz"}, "/p/archive.tar.gz", "archive.tar (2).gz"},
      {{"notes"}, "/p/notes", "notes (2)"},
      {{".bashrc"}, "/p/.bashrc", ".bashrc (2)"},
      {{"..bashrc"}, "/p/..bashrc", ". (2).bashrc"},
      {{"report."}, "/p/report.", "report (2)."},
      {{}, "/p/\xFF\xFE.pdf", "Talvo download"},
      {{"Talvo download"}, "/p/\xFF\xFE.pdf", "Talvo download (2)"},
      {{}, "/p/dir/", "Talvo download"},
      {{}, "", "Talvo download"},
      {{}, "/p/..", "Talvo download"},
      {{"caf\xC3\xA9.txt"}, "/p/caf\xC3\xA9.txt", "caf\xC3\xA9 (2).txt"},
      {{"a.\xFF"}, "/p/a.\xFF", "Talvo download"},
      // The web view's partial files of a name take the name too.
      {{"race.bin.wkdownload"}, "/p/race.bin", "race (2).bin"},
      {{"race.bin.wkdownload~"}, "/p/race.bin", "race (2).bin"},
      {{"race.bin", "race (2).bin.wkdownload"}, "/p/race.bin", "race (3).bin"},
  };
  for (const auto& c : cases) {
    const fs::path dir = folder_with(c.existing);
    EXPECT_EQ(unique_download_path(dir, c.proposed), dir / c.want) << c.proposed;
  }
}

TEST_F(Downloads, TakenDirectoryAndLinkCountAsTaken) {
  const fs::path dir = folder_with({"target.bin"});
  fs::create_directory(dir / "photos");
  fs::create_symlink(dir / "target.bin", dir / "link.bin");
  EXPECT_EQ(unique_download_path(dir, "/p/photos"), dir / "photos (2)");
  EXPECT_EQ(unique_download_path(dir, "/p/link.bin"), dir / "link (2).bin");
}

TEST_F(Downloads, AllNumbersTakenGivesThePlainName) {
  std::vector<std::string> files = {"report.pdf"};
  for (int n = 2; n <= 999; ++n) files.push_back("report (" + std::to_string(n) + ").pdf");
  const fs::path dir = folder_with(files);
  EXPECT_EQ(unique_download_path(dir, "/p/report.pdf"), dir / "report.pdf");
  fs::remove(dir / "report (999).pdf");
  EXPECT_EQ(unique_download_path(dir, "/p/report.pdf"), dir / "report (999).pdf");
}

TEST_F(Downloads, HandlerReplacesOnlyRequestedDestinationsInAFolder) {
  test::FakeShell shell;
  auto window = shell.add_window();
  const fs::path dir = folder_with({"report.pdf"});

  DownloadsInFlight in_flight;
  auto ev = requested("/proposed/report.pdf");
  EXPECT_TRUE(on_download(dir, in_flight, *window, ev));
  EXPECT_EQ(ev.destination, dir / "report (2).pdf");

  auto no_folder = requested("/proposed/report.pdf");
  EXPECT_TRUE(on_download(std::nullopt, in_flight, *window, no_folder));
  EXPECT_EQ(no_folder.destination, fs::path("/proposed/report.pdf"));

  auto missing = requested("/proposed/report.pdf");
  EXPECT_TRUE(on_download(root_ / "does-not-exist", in_flight, *window, missing));
  EXPECT_EQ(missing.destination, root_ / "does-not-exist" / "report.pdf");

  auto finished = requested("/proposed/report.pdf");
  finished.kind = shell::DownloadEvent::Kind::finished;
  finished.final_path = dir / "report.pdf";
  finished.success = true;
  EXPECT_TRUE(on_download(dir, in_flight, *window, finished));
  EXPECT_EQ(finished.destination, fs::path("/proposed/report.pdf"));

  EXPECT_TRUE(shell.log->calls().empty());
}

// The web view suggests a bare name as the server sent it; whatever folder
// part it carries, the file lands in the download folder under a plain name.
TEST_F(Downloads, SuggestedNamesAreReducedToAPlainNameInTheFolder) {
  const fs::path dir = folder_with({});
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"sub/dir/notes.txt", "notes.txt"},
      {"/abs/olute.bin", "olute.bin"},
      // The fallback name is held by the first of these while it runs.
      {"dir/", "Talvo download"},
      {"a/..", "Talvo download (2)"},
      {".", "Talvo download (3)"},
      {"", "Talvo download (4)"},
  };
  DownloadsInFlight in_flight;
  for (const auto& [suggested, want] : cases) {
    auto ev = requested(suggested);
    EXPECT_TRUE(handle(dir, in_flight, ev)) << suggested;
    EXPECT_EQ(ev.destination, dir / want) << suggested;
  }
}

// A fresh home may have no download folder yet: it is made, parents too,
// before the destination is handed back.
TEST_F(Downloads, AMissingFolderIsMade) {
  const fs::path dir = root_ / "fresh" / "Downloads";
  DownloadsInFlight in_flight;
  auto ev = requested("report.pdf");
  EXPECT_TRUE(handle(dir, in_flight, ev));
  EXPECT_EQ(ev.destination, dir / "report.pdf");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A destination that exists (a link to nothing included) or that a download
// under way holds is refused: the web view would fail on it, and the file
// there must stay. A refused download holds no name.
TEST_F(Downloads, TakenDestinationsAreRefused) {
  std::vector<std::string> numbered;
  for (int n = 2; n <= 999; ++n) numbered.push_back("report (" + std::to_string(n) + ").pdf");
  DownloadsInFlight in_flight;

  // Every name taken on disk.
  std::vector<std::string> all = numbered;
  all.push_back("report.pdf");
  const fs::path full = folder_with(all);
  auto on_disk = requested("report.pdf");
  EXPECT_FALSE(handle(full, in_flight, on_disk));
  EXPECT_FALSE(in_flight.holds(full / "report.pdf"));

  // The last free name held by a download under way.
  const fs::path dir = folder_with(numbered);
  auto first = requested("report.pdf");
  EXPECT_TRUE(handle(dir, in_flight, first));
  EXPECT_EQ(first.destination, dir / "report.pdf");
  auto second = requested("report.pdf");
  EXPECT_FALSE(handle(dir, in_flight, second));
  in_flight.remove(dir / "report.pdf");
  EXPECT_FALSE(in_flight.holds(dir / "report.pdf"));

  // A link to nothing reads as free to the name rule but is a file to the
  // web view.
  const fs::path linked = folder_with({});
  fs::create_symlink(linked / "gone", linked / "dangling.bin");
  auto dangling = requested("dangling.bin");
  EXPECT_FALSE(handle(linked, in_flight, dangling));
  EXPECT_FALSE(in_flight.holds(linked / "dangling.bin"));
  EXPECT_TRUE(fs::is_symlink(linked / "dangling.bin"));
}

// Downloads of one name started together each get a name of their own, until
// the one holding a name finishes or fails.
TEST_F(Downloads, NamesOfDownloadsUnderWayAreTaken) {
  test::FakeShell shell;
  auto window = shell.add_window();
  const fs::path dir = folder_with({});
  DownloadsInFlight in_flight;
  auto request = [&](const std::string& proposed) {
    auto ev = requested("/proposed/" + proposed);
    EXPECT_TRUE(on_download(dir, in_flight, *window, ev));
    return ev.destination;
  };
  auto finish = [&](const fs::path& destination, bool success) {
    auto ev = requested(destination);
    ev.kind = shell::DownloadEvent::Kind::finished;
    ev.final_path = success ? std::optional(destination) : std::nullopt;
    ev.success = success;
    EXPECT_TRUE(on_download(dir, in_flight, *window, ev));
  };

  std::vector<fs::path> got;
  for (int i = 0; i < 5; ++i) got.push_back(request("race.bin"));
  EXPECT_EQ(got, (std::vector<fs::path>{dir / "race.bin", dir / "race (2).bin", dir / "race (3).bin",
                                        dir / "race (4).bin", dir / "race (5).bin"}));
  // A name that is another download's partial file, or whose partial file
  // would be another download's destination, is taken as well.
  EXPECT_EQ(request("race.bin.wkdownload"), dir / "race.bin (2).wkdownload");
  EXPECT_EQ(request("data"), dir / "data");
  EXPECT_EQ(request("data"), dir / "data (2)");
  // "data (2).wkdownload~" is the partial file of "data (2)".
  EXPECT_EQ(request("data.wkdownload~"), dir / "data (3).wkdownload~");

  // A failed download gives its name back; a finished one leaves its file.
  finish(dir / "race (2).bin", false);
  EXPECT_EQ(request("race.bin"), dir / "race (2).bin");
  std::ofstream(dir / "race.bin") << "x";
  finish(dir / "race.bin", true);
  EXPECT_EQ(request("race.bin"), dir / "race (6).bin");
  // One name handed out twice (every number taken) stays held until both end.
  in_flight.add(dir / "twice");
  in_flight.add(dir / "twice");
  in_flight.remove(dir / "twice");
  EXPECT_TRUE(in_flight.holds(dir / "twice"));
  in_flight.remove(dir / "twice");
  EXPECT_FALSE(in_flight.holds(dir / "twice"));
}

// A suggested name longer than the file system takes is cut so that it, its
// numbered names and the web view's partial files can all be made; the
// extension and whole UTF-8 characters are kept.
TEST_F(Downloads, OverLongNamesAreShortenedToFit) {
  const fs::path dir = folder_with({});
  const size_t name_max = static_cast<size_t>(::pathconf(dir.c_str(), _PC_NAME_MAX));
  std::string e_acute;
  for (int i = 0; i < 2500; ++i) e_acute += "\xC3\xA9";
  std::string emoji;
  for (int i = 0; i < 1250; ++i) emoji += "\xF0\x9F\x93\x84";
  struct Case {
    const char* what;
    std::string proposed;
    std::string prefix;     // the shortened name starts with it
    std::string extension;  // and ends with it
  };
  const Case cases[] = {
      {"ASCII", std::string(4996, 'x') + ".bin", "xxxxxxxx", ".bin"},
      {"two-byte characters", e_acute + ".txt", "\xC3\xA9\xC3\xA9", ".txt"},
      {"four-byte characters, no extension", emoji, "\xF0\x9F\x93\x84", ""},
      {"an extension too long to keep", "a." + std::string(5000, 'z'), "a.zzz", "zzz"},
      {"a dotted stem", std::string(3000, 'y') + ".tar." + std::string(20, 'g'), "yyyy", "y." + std::string(20, 'g')},
  };
  for (const auto& c : cases) {
    const fs::path got = unique_download_path(dir, "/p/" + c.proposed);
    const std::string name = got.filename().native();
    EXPECT_EQ(got.parent_path(), dir) << c.what;
    EXPECT_TRUE(is_valid_utf8(name)) << c.what;
    EXPECT_EQ(name.rfind(c.prefix, 0), 0u) << c.what;
    EXPECT_TRUE(name.size() >= c.extension.size() &&
                name.compare(name.size() - c.extension.size(), c.extension.size(), c.extension) == 0)
        << c.what << ": " << name;
    EXPECT_GT(name.size(), name_max / 2) << c.what;
    // The name, its numbered forms up to " (999)" and their partial files
    // can all be made.
    EXPECT_LE(name.size() + std::string(" (999)").size() + std::string(".wkdownload~").size(), name_max) << c.what;
    std::ofstream(got.native() + ".wkdownload~") << "x";
    std::ofstream(got) << "x";
    std::error_code ec;
    ASSERT_TRUE(fs::exists(got, ec)) << c.what;
    ASSERT_TRUE(fs::exists(got.native() + ".wkdownload~", ec)) << c.what;
    const fs::path second = unique_download_path(dir, "/p/" + c.proposed);
    EXPECT_NE(second, got) << c.what;
    const std::string numbered = second.filename().native();
    EXPECT_LE(numbered.size() + 2 + std::string(".wkdownload~").size(), name_max) << c.what << ": " << numbered;
  }
}

}  // namespace
}  // namespace talvo
