// Helpers for the updater's tests: temp folders, files, a fresh minisign key
// pair per test run made by the minisign tool, archives made by tar or by
// libarchive's writer, and a cpp-httplib server on a loopback port.
#pragma once
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

// The packaged cpp-httplib is a compiled library built with these options;
// its classes only match it when the header sees the same ones.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace talvo::test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs a program (looked up in PATH) with stdin, stdout and stderr on
// /dev/null; its exit status, or -1.
inline int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string base64(std::string_view data) {
  std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A password-less minisign key pair in a folder of its own.
class MinisignKeys {
 public:
  MinisignKeys() {
    if (run_program({"minisign", "-G", "-W", "-p", pub().string(), "-s", sec().string()}) != 0)
      throw std::runtime_error("minisign -G failed");
  }
  fs::path pub() const { return dir_.path() / "key.pub"; }
  fs::path sec() const { return dir_.path() / "key.sec"; }
  // The setting's form: base64 of the whole public-key file.
  std::string pubkey_base64() const { return base64(read_file(pub())); }
  // The signature file's text for `data` (prehashed unless `legacy`).
  std::string sign_file(std::string_view data, bool legacy = false, const std::string& comment = "") const {
    fs::path msg = dir_.path() / "message";
    fs::path sig = dir_.path() / "message.sig";
    write_file(msg, data);
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec().string(), "-m", msg.string(), "-x", sig.string()};
    if (legacy) argv.push_back("-l");
    if (!comment.empty()) {
      argv.push_back("-t");
      argv.push_back(comment);
    }
    if (run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
    return read_file(sig);
  }
  std::string sign(std::string_view data, bool legacy = false, const std::string& comment = "") const {
    return base64(sign_file(data, legacy, comment));
  }

 private:
  TempDir dir_;
};

// The identifier the updater tests' application folders carry.
inline constexpr std::string_view test_identifier = "app.talvo.desktop";

// Marks `dir` as an application folder of `identifier`.
inline void write_marker(const fs::path& dir, std::string_view identifier = test_identifier,
                         std::string_view version = "1.0.1") {
  write_file(dir / "talvo-app.json",
             "{\"identifier\": \"" + std::string(identifier) + "\", \"version\": \"" + std::string(version) + "\"}\n");
}

// A gzip tar of a folder's content ("./name" entries), made by tar.
inline std::string tar_gz_of(const fs::path& dir) {
  TempDir out;
  fs::path file = out.path() / "a.tar.gz";
  if (run_program({"tar", "-czf", file.string(), "-C", dir.string(), "."}) != 0)
    throw std::runtime_error("tar failed");
  return read_file(file);
}

// One entry of a hand-made archive.
struct ArchiveEntry {
  enum Kind { file, dir, symlink, hardlink, fifo, chardev } kind = file;
  std::string name;
  std::string data;    // file content
  std::string target;  // link target
  unsigned mode = 0644;

  static ArchiveEntry regular(std::string name, std::string data, unsigned mode = 0644) {
    return {file, std::move(name), std::move(data), "", mode};
  }
  static ArchiveEntry folder(std::string name) { return {dir, std::move(name), "", "", 0755}; }
  static ArchiveEntry link(std::string name, std::string target) { return {symlink, std::move(name), "", std::move(target), 0777}; }
  static ArchiveEntry hard(std::string name, std::string target) { return {hardlink, std::move(name), "", std::move(target), 0644}; }
  static ArchiveEntry special(Kind kind, std::string name) { return {kind, std::move(name), "", "", 0644}; }
};

// A gzip tar made with libarchive's writer (no name checks of its own).
inline std::string make_archive(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);  // no zero padding after the gzip stream
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* ctx, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, e.mode);
    switch (e.kind) {
      case ArchiveEntry::file:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::dir:
        archive_entry_set_filetype(en, AE_IFDIR);
        break;
      case ArchiveEntry::symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.target.c_str());
        break;
      case ArchiveEntry::hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.target.c_str());
        break;
      case ArchiveEntry::fifo:
        archive_entry_set_filetype(en, AE_IFIFO);
        break;
      case ArchiveEntry::chardev:
        archive_entry_set_filetype(en, AE_IFCHR);
        archive_entry_set_rdev(en, makedev(1, 3));
        break;
    }
    archive_write_header(a, en);
    if (e.kind == ArchiveEntry::file && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A cpp-httplib server on 127.0.0.1 with a port the system picks.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(httplib::Server&)> routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("bind failed");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace talvo::test
