// Download destinations in a real temporary folder: the proposed name, the
// numbered names from 2 to 999, the fallback name, names held by downloads
// under way, names too long for the file system, the web view's bare
// suggestion reduced to a plain name, the folder made on first use, links to
// nothing counted as taken, destinations refused once every name is taken,
// and the events and proposals left alone.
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
  static shell::DownloadEvent requested(const fs::path& proposed,
                                        const std::optional<fs::path>& web_view_folder = std::nullopt) {
    return shell::DownloadEvent{.kind = shell::DownloadEvent::Kind::requested,
                                .url = *net::Url::parse("https://talvo.app/f"),
                                .destination = proposed,
                                .web_view_folder = web_view_folder,
                                .final_path = std::nullopt,
                                .success = false};
  }

  // The end of a download saved at `destination`.
  static shell::DownloadEvent finished(const fs::path& destination, bool success) {
    auto ev = requested(destination);
    ev.kind = shell::DownloadEvent::Kind::finished;
    ev.final_path = success ? std::optional(destination) : std::nullopt;
    ev.success = success;
    return ev;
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
  fs::create_symlink(dir / "gone", dir / "dangling.bin");
  fs::create_symlink(dir / "gone", dir / "partial.bin.wkdownload");
  EXPECT_EQ(unique_download_path(dir, "/p/photos"), dir / "photos (2)");
  EXPECT_EQ(unique_download_path(dir, "/p/link.bin"), dir / "link (2).bin");
  EXPECT_EQ(unique_download_path(dir, "/p/dangling.bin"), dir / "dangling (2).bin");
  EXPECT_EQ(unique_download_path(dir, "/p/partial.bin"), dir / "partial (2).bin");
}

TEST_F(Downloads, AllNumbersTakenGivesThePlainName) {
  std::vector<std::string> files = {"report.pdf"};
  for (int n = 2; n <= 999; ++n) files.push_back("report (" + std::to_string(n) + ").pdf");
  const fs::path dir = folder_with(files);
  EXPECT_EQ(unique_download_path(dir, "/p/report.pdf"), dir / "report.pdf");
  fs::remove(dir / "report (999).pdf");
  EXPECT_EQ(unique_download_path(dir, "/p/report.pdf"), dir / "report (999).pdf");
}

// The handler's answer and destination for each kind of folder and event.
// A name that exists as anything, a link to nothing included, is taken; with
// no download folder the web view's folder, when the shell names it, is
// treated as the download folder, and otherwise the web view's proposal
// stands.
TEST_F(Downloads, HandlerAnswers) {
  // web_view: no download folder, and the web view's folder (made, holding
  // the files) named by the shell; both: the download folder (made, holding
  // the files) and the web view's folder, an empty one, named too.
  enum class Folder { none, present, missing, web_view, web_view_missing, both };
  struct Case {
    const char* what;
    Folder folder;
    std::vector<std::string> files;     // made in the folder
    std::vector<std::string> dangling;  // links to nothing, made in the folder
    shell::DownloadEvent::Kind kind;
    std::string proposed;
    // Joined onto the folder that holds the files; an absolute path stands
    // as it is.
    std::string want;
  };
  using K = shell::DownloadEvent::Kind;
  const Case cases[] = {
      {"a free name", Folder::present, {}, {}, K::requested, "/proposed/report.pdf", "report.pdf"},
      {"a taken name", Folder::present, {"report.pdf"}, {}, K::requested, "/proposed/report.pdf", "report (2).pdf"},
      {"a link to nothing", Folder::present, {}, {"race.bin"}, K::requested, "/proposed/race.bin", "race (2).bin"},
      {"two links to nothing", Folder::present, {}, {"r.bin", "r (2).bin"}, K::requested, "/p/r.bin", "r (3).bin"},
      {"a missing folder", Folder::missing, {}, {}, K::requested, "/proposed/report.pdf", "report.pdf"},
      {"no folder", Folder::none, {}, {}, K::requested, "/proposed/report.pdf", "/proposed/report.pdf"},
      {"no folder, a bare suggestion", Folder::none, {}, {}, K::requested, "report.pdf", "report.pdf"},
      {"no folder, the web view's", Folder::web_view, {}, {}, K::requested, "report.pdf", "report.pdf"},
      {"no folder, a taken name in the web view's", Folder::web_view, {"report.pdf"}, {}, K::requested,
       "report.pdf", "report (2).pdf"},
      {"no folder, a link to nothing in the web view's", Folder::web_view, {}, {"race.bin"}, K::requested,
       "race.bin", "race (2).bin"},
      {"no folder, folder parts in the web view's", Folder::web_view, {"notes.txt"}, {}, K::requested,
       "../sub/notes.txt", "notes (2).txt"},
      {"no folder, the web view's missing", Folder::web_view_missing, {}, {}, K::requested, "report.pdf",
       "report.pdf"},
      {"the download folder before the web view's", Folder::both, {"report.pdf"}, {}, K::requested, "report.pdf",
       "report (2).pdf"},
      {"finished", Folder::present, {"report.pdf"}, {}, K::finished, "/proposed/report.pdf", "/proposed/report.pdf"},
      {"finished, no folder", Folder::none, {}, {}, K::finished, "/proposed/report.pdf", "/proposed/report.pdf"},
      {"finished, the web view's", Folder::web_view, {"report.pdf"}, {}, K::finished, "/proposed/report.pdf",
       "/proposed/report.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<fs::path> folder;      // the download folder
    std::optional<fs::path> web_view;    // the web view's folder
    std::optional<fs::path> where;       // the one holding the files
    if (c.folder == Folder::present || c.folder == Folder::both) {
      folder = where = folder_with(c.files);
      if (c.folder == Folder::both) web_view = folder_with({});
    } else if (c.folder == Folder::missing) {
      folder = where = root_ / ("missing-" + std::to_string(++folders_));
    } else if (c.folder == Folder::web_view) {
      web_view = where = folder_with(c.files);
    } else if (c.folder == Folder::web_view_missing) {
      web_view = where = root_ / ("missing-" + std::to_string(++folders_)) / "Downloads";
    }
    for (const auto& name : c.dangling) fs::create_symlink(*where / "gone", *where / name);
    DownloadsInFlight in_flight;
    auto ev = requested(c.proposed, web_view);
    ev.kind = c.kind;
    EXPECT_TRUE(on_download(folder, in_flight, *window_, ev));
    EXPECT_EQ(ev.destination, where ? *where / c.want : fs::path(c.want));
    // The folder a destination is handed out in exists; what was there
    // stays as it was.
    if (where && c.kind == K::requested) {
      EXPECT_TRUE(fs::is_directory(*where));
    }
    for (const auto& name : c.dangling) EXPECT_TRUE(fs::is_symlink(*where / name)) << name;
    for (const auto& name : c.files) EXPECT_TRUE(fs::is_regular_file(*where / name)) << name;
  }
  EXPECT_TRUE(shell_.log->calls().empty());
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

// When every name up to 999 is taken, the plain name that is handed back
// exists or is held by a download under way, and the download is refused:
// the web view would fail on it, and the file there must stay. A refused
// download holds no name.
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
    auto ev = finished(destination, success);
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

// With no home folder the downloads the web view would place in its own
// folder are named and held there as in a download folder: four of one name
// started together get four names, every number taken refuses the download,
// and a finished or failed one lets go of its name. A bare suggestion with no
// folder at all is held by nothing.
TEST_F(Downloads, WithoutAFolderTheWebViewsFolderIsNamedAndHeld) {
  const fs::path dir = folder_with({});
  DownloadsInFlight in_flight;
  const std::optional<fs::path> no_folder;
  auto request = [&](const std::string& suggested) {
    auto ev = requested(suggested, dir);
    EXPECT_TRUE(on_download(no_folder, in_flight, *window_, ev)) << suggested;
    return ev.destination;
  };
  auto finish = [&](const fs::path& destination, bool success) {
    auto ev = finished(destination, success);
    EXPECT_TRUE(on_download(no_folder, in_flight, *window_, ev));
  };

  std::vector<fs::path> got;
  for (int i = 0; i < 4; ++i) got.push_back(request("race.bin"));
  EXPECT_EQ(got, (std::vector<fs::path>{dir / "race.bin", dir / "race (2).bin", dir / "race (3).bin",
                                        dir / "race (4).bin"}));
  for (const auto& p : got) EXPECT_TRUE(in_flight.holds(p)) << p;

  finish(dir / "race (3).bin", false);
  EXPECT_FALSE(in_flight.holds(dir / "race (3).bin"));
  EXPECT_EQ(request("race.bin"), dir / "race (3).bin");
  std::ofstream(dir / "race.bin") << "x";
  finish(dir / "race.bin", true);
  EXPECT_FALSE(in_flight.holds(dir / "race.bin"));
  EXPECT_EQ(request("race.bin"), dir / "race (5).bin");

  // A bare suggestion with neither folder is left for the shell and held by
  // nothing; its finished event changes no other hold.
  auto bare = requested("race.bin");
  EXPECT_TRUE(on_download(no_folder, in_flight, *window_, bare));
  EXPECT_EQ(bare.destination, fs::path("race.bin"));
  EXPECT_FALSE(in_flight.holds("race.bin"));
  finish("race.bin", true);
  EXPECT_TRUE(in_flight.holds(dir / "race (2).bin"));

  // Every name taken on disk, or the last one held: refused, as in a
  // download folder, and nothing is held for it.
  std::vector<std::string> numbered;
  for (int n = 2; n <= 999; ++n) numbered.push_back("report (" + std::to_string(n) + ").pdf");
  const fs::path held = folder_with(numbered);
  auto first = requested("report.pdf", held);
  EXPECT_TRUE(on_download(no_folder, in_flight, *window_, first));
  EXPECT_EQ(first.destination, held / "report.pdf");
  auto second = requested("report.pdf", held);
  EXPECT_FALSE(on_download(no_folder, in_flight, *window_, second));
  std::ofstream(held / "report.pdf") << "x";
  finish(held / "report.pdf", true);
  auto full = requested("report.pdf", held);
  EXPECT_FALSE(on_download(no_folder, in_flight, *window_, full));
  EXPECT_FALSE(in_flight.holds(held / "report.pdf"));
  EXPECT_TRUE(shell_.log->calls().empty());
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
