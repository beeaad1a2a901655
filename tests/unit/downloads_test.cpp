// Download destinations in a real temporary folder: the proposed name, the
// numbered names from 2 to 999, the fallback name, and the events left alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lib/handlers.hpp"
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

  fs::path root_;
  int folders_ = 0;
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

  auto ev = requested("/proposed/report.pdf");
  EXPECT_TRUE(on_download(dir, *window, ev));
  EXPECT_EQ(ev.destination, dir / "report (2).pdf");

  auto no_folder = requested("/proposed/report.pdf");
  EXPECT_TRUE(on_download(std::nullopt, *window, no_folder));
  EXPECT_EQ(no_folder.destination, fs::path("/proposed/report.pdf"));

  auto missing = requested("/proposed/report.pdf");
  EXPECT_TRUE(on_download(root_ / "does-not-exist", *window, missing));
  EXPECT_EQ(missing.destination, root_ / "does-not-exist" / "report.pdf");

  auto finished = requested("/proposed/report.pdf");
  finished.kind = shell::DownloadEvent::Kind::finished;
  finished.final_path = dir / "report.pdf";
  finished.success = true;
  EXPECT_TRUE(on_download(dir, *window, finished));
  EXPECT_EQ(finished.destination, fs::path("/proposed/report.pdf"));

  EXPECT_TRUE(shell.log->calls().empty());
}

}  // namespace
}  // namespace talvo
