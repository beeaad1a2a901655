// Unpacking an update archive (gzip, then tar) from memory into a folder of
// its own. Every entry's name is checked and rewritten to an absolute path
// under the destination, so no extraction depends on the process's working
// folder; libarchive's secure-extraction flags stand behind our own checks.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "updater/archive.hpp"

#include "base/crypto.hpp"

namespace talvo::updater {

namespace fs = std::filesystem;

namespace {

struct ReadCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

std::vector<std::string> split_components(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    out.emplace_back(s.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// An entry name as relative components: empty and "." pieces dropped;
// absolute names and ".." refused.
Result<std::vector<std::string>> entry_components(std::string_view name) {
  if (name.empty()) return Error{"an archive entry has no name"};
  if (name.front() == '/') return Error{"the archive holds an absolute path: " + std::string(name)};
  std::vector<std::string> out;
  for (auto& c : split_components(name)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") return Error{"the archive holds a path with '..': " + std::string(name)};
    out.push_back(std::move(c));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// A symlink's target must be relative and stay inside the archive. ".." may
// only lead the target: after a name it would be resolved from wherever that
// name (perhaps itself a link) points, which a check on the text cannot know.
Status check_symlink_target(const std::vector<std::string>& entry, std::string_view target) {
  auto refuse = [&](std::string_view why) {
    return Error{"the archive holds a symlink " + std::string(why) + ": " + join(entry) + " -> " +
                 std::string(target)};
  };
  if (target.empty()) return refuse("without a target");
  if (target.front() == '/') return refuse("to an absolute path");
  size_t depth = entry.size() - 1;  // folders above the link inside the archive
  size_t ups = 0;
  bool named = false;
  for (auto& c : split_components(target)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (named) return refuse("with '..' after a name");
      if (++ups > depth) return refuse("that leaves the archive");
    } else {
      named = true;
    }
  }
  return {};
}

Error archive_failure(struct archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return Error{std::string(what) + (msg ? ": " + std::string(msg) : std::string())};
}

// "64 MiB" for whole mebibytes, else the bytes.
std::string size_text(uint64_t bytes) {
  if (bytes != 0 && bytes % (uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Whether `size` more bytes still leave the margin free on dest's file system.
Status check_free_space(const fs::path& dest, uint64_t size, uint64_t margin, const std::string& rel) {
  struct statvfs vfs {};
  if (::statvfs(dest.c_str(), &vfs) != 0)
    return Error{"the free space of the unpack folder cannot be read: " + std::string(std::strerror(errno))};
  const uint64_t free_bytes = uint64_t{vfs.f_bavail} * uint64_t{vfs.f_frsize};
  if (free_bytes < margin || free_bytes - margin < size)
    return Error{"the update does not fit on the disk: " + rel + " needs " + std::to_string(size) + " bytes and " +
                 size_text(margin) + " must stay free, " + std::to_string(free_bytes) + " bytes are free"};
  return {};
}

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }
Error stopped_error() { return Error{"the unpack was stopped"}; }

// What one regular file of the archive should hold once written.
struct WrittenFile {
  int64_t size = 0;
  std::array<unsigned char, 32> digest{};
};

// The BLAKE2b digest of a file's data as the archive gives it: blocks at
// offsets, the gaps between them (and up to `size`) zeros, as they read back.
class DataDigest {
 public:
  DataDigest() { crypto_generichash_init(&state_, nullptr, 0, 32); }
  // False when a block lies before the end of the previous one.
  bool add(const void* buf, size_t size, int64_t offset) {
    if (offset < pos_) return false;
    zeros(offset - pos_);
    crypto_generichash_update(&state_, static_cast<const unsigned char*>(buf), size);
    pos_ = offset + static_cast<int64_t>(size);
    return true;
  }
  std::array<unsigned char, 32> finish(int64_t size) {
    if (size > pos_) zeros(size - pos_);
    std::array<unsigned char, 32> out{};
    crypto_generichash_final(&state_, out.data(), out.size());
    return out;
  }

 private:
  void zeros(int64_t n) {
    static const unsigned char block[4096] = {};
    for (; n > 0; n -= static_cast<int64_t>(sizeof block))
      crypto_generichash_update(&state_, block, static_cast<size_t>(std::min<int64_t>(n, sizeof block)));
  }
  crypto_generichash_state state_{};
  int64_t pos_ = 0;
};

// Every regular file must read back as the archive gave it: a write that the
// disk cut short must never pass for a program, and a file that merely has
// its size (a full disk leaves the length set and the data missing) is not
// enough.
Status check_written(const fs::path& dest, const std::map<std::string, WrittenFile>& files,
                     const std::atomic<bool>* stop) {
  std::vector<unsigned char> buf(64 * 1024);
  for (const auto& [rel, want] : files) {
    if (stopped(stop)) return stopped_error();
    const Error bad{"an unpacked file does not read back as the archive holds it: " + rel};
    const fs::path p = dest / rel;
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return bad;
    struct stat st {};
    crypto_generichash_state h;
    crypto_generichash_init(&h, nullptr, 0, 32);
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == want.size;
    int64_t total = 0;
    while (ok && !stopped(stop)) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      crypto_generichash_update(&h, buf.data(), static_cast<size_t>(n));
      total += n;
    }
    ::close(fd);
    if (stopped(stop)) return stopped_error();
    std::array<unsigned char, 32> got{};
    crypto_generichash_final(&h, got.data(), got.size());
    if (!ok || total != want.size || got != want.digest) return bad;
  }
  return {};
}

using Reader = std::unique_ptr<struct archive, ReadCloser>;

// A reader of the gzip-compressed tar archive held in `archive`.
Result<Reader> open_reader(std::string_view archive) {
  Reader in(archive_read_new());
  if (!in) return Error{"out of memory for the archive reader"};
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    return archive_failure(in.get(), "the archive cannot be read");
  return in;
}

// The next entry's header, or none at the end of the archive.
Result<struct archive_entry*> next_header(struct archive* in, const std::atomic<bool>* stop) {
  if (stopped(stop)) return stopped_error();
  struct archive_entry* entry = nullptr;
  const int r = archive_read_next_header(in, &entry);
  if (r == ARCHIVE_EOF) return static_cast<struct archive_entry*>(nullptr);
  if (r < ARCHIVE_WARN) return archive_failure(in, "the archive is damaged");
  return entry;
}

}  // namespace

Status extract_update_archive(std::string_view archive, const fs::path& dest_in, const UnpackLimits& limits,
                              const std::atomic<bool>* stop) {
  std::error_code ec;
  // Real folders all the way: the symlink check of libarchive refuses any
  // link on the way to an entry, the destination's own parents included.
  fs::path dest = fs::canonical(dest_in, ec);
  if (ec) return Error{"the unpack folder cannot be used: " + ec.message()};

  auto reader = open_reader(archive);
  if (!reader) return reader.error();
  Reader in = std::move(*reader);
  std::unique_ptr<struct archive, WriteCloser> out(archive_write_disk_new());
  if (!out) return Error{"out of memory for the archive writer"};
  // Absolute names are refused by entry_components before they are rewritten
  // to absolute paths under `dest`, so NOABSOLUTEPATHS cannot be set here.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  crypto_ready();
  // Regular files written by this archive (hard links excluded): what the
  // totals count and what the files must read back as.
  std::map<std::string, WrittenFile> regular_files;
  uint64_t total_bytes = 0;
  uint64_t entries = 0;
  bool checked_filter = false;
  for (;;) {
    auto header = next_header(in.get(), stop);
    if (!header) return header.error();
    struct archive_entry* entry = *header;
    if (!entry) break;
    if (!checked_filter) {
      if (archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP)
        return Error{"the archive is not gzip-compressed"};
      checked_filter = true;
    }
    if (++entries > limits.max_entries)
      return Error{"the archive holds more than " + std::to_string(limits.max_entries) + " entries"};

    const char* raw_name = archive_entry_pathname(entry);
    auto parts = entry_components(raw_name ? raw_name : "");
    if (!parts) return parts.error();
    if (parts->empty()) continue;  // "./": the destination itself
    const std::string rel = join(*parts);

    const char* hardlink = archive_entry_hardlink(entry);
    mode_t type = archive_entry_filetype(entry);
    if (hardlink) {
      auto target = entry_components(hardlink);
      if (!target) return target.error();
      std::string target_rel = join(*target);
      // Only a regular file this archive wrote may be linked; a link to a
      // symlink would copy that symlink to a place it was not checked for.
      fs::path target_path = dest / target_rel;
      fs::path real = fs::canonical(target_path, ec);
      struct stat st {};
      if (target->empty() || !regular_files.count(target_rel) || ec || ::lstat(target_path.c_str(), &st) != 0 ||
          !S_ISREG(st.st_mode) || real.string().rfind(dest.string() + "/", 0) != 0)
        return Error{"the archive holds a hard link to something other than its own file: " + rel + " -> " +
                     std::string(hardlink)};
      archive_entry_set_hardlink(entry, target_path.c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (Status st = check_symlink_target(*parts, target ? target : ""); !st) return st;
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return Error{"the archive holds a device, FIFO or socket: " + rel};
    }

    const bool data = !hardlink && type == AE_IFREG;
    const int64_t entry_size = data ? archive_entry_size(entry) : 0;
    if (data) {
      if (entry_size < 0) return Error{"an archive entry has no size: " + rel};
      total_bytes += static_cast<uint64_t>(entry_size);
      if (total_bytes > limits.max_total_bytes)
        return Error{"the archive unpacks to more than " + size_text(limits.max_total_bytes)};
      if (Status st = check_free_space(dest, static_cast<uint64_t>(entry_size), limits.free_space_margin, rel); !st)
        return st;
    }

    // No set-user or set-group bits from an archive.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    const fs::path target_path = dest / rel;
    archive_entry_set_pathname(entry, target_path.c_str());

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      return archive_failure(out.get(), "an archive entry cannot be written (" + rel + ")");
    // A failed write of file data (a full disk, say) comes back as a mere
    // warning; anything short of OK here fails the unpack.
    DataDigest digest;
    if (data && entry_size > 0) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        if (stopped(stop)) return stopped_error();
        int rd = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (rd == ARCHIVE_EOF) break;
        if (rd < ARCHIVE_WARN) return archive_failure(in.get(), "the archive is damaged");
        if (!digest.add(buf, size, offset)) return Error{"the archive is damaged: overlapping data in " + rel};
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
          return archive_failure(out.get(), "an archive entry cannot be written (" + rel + ")");
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return archive_failure(out.get(), "an archive entry cannot be finished (" + rel + ")");

    if (data)
      regular_files[rel] = WrittenFile{entry_size, digest.finish(entry_size)};
    else
      regular_files.erase(rel);
  }
  if (!checked_filter) return Error{"the archive is empty"};
  if (archive_write_close(out.get()) != ARCHIVE_OK) return archive_failure(out.get(), "the archive cannot be finished");
  return check_written(dest, regular_files, stop);
}

Result<std::optional<std::string>> read_bundle_file(std::string_view archive, std::string_view name,
                                                    std::size_t max_size, const std::atomic<bool>* stop) {
  auto reader = open_reader(archive);
  if (!reader) return reader.error();
  Reader in = std::move(*reader);

  // What the file would be at either place it may sit: its content, or why
  // it is not a plain file. The last entry of a name is the one on disk.
  struct Found {
    std::optional<std::string> content;
    std::string refusal;
  };
  std::map<std::string, Found> at_top, in_folder;  // keyed by the top-level name
  std::map<std::string, bool> top_is_folder;
  bool any_entry = false;
  for (;;) {
    auto header = next_header(in.get(), stop);
    if (!header) return header.error();
    struct archive_entry* entry = *header;
    if (!entry) break;
    const char* raw_name = archive_entry_pathname(entry);
    auto parts = entry_components(raw_name ? raw_name : "");
    if (!parts) return parts.error();
    if (parts->empty()) continue;
    any_entry = true;
    const std::string& top = parts->front();
    const bool linked = archive_entry_hardlink(entry) != nullptr;
    const bool plain = !linked && archive_entry_filetype(entry) == AE_IFREG;
    if (parts->size() == 1)
      top_is_folder[top] = !linked && archive_entry_filetype(entry) == AE_IFDIR;
    else
      top_is_folder.try_emplace(top, true);

    std::map<std::string, Found>* place = nullptr;
    if (parts->size() == 1 && top == name) place = &at_top;
    if (parts->size() == 2 && (*parts)[1] == name) place = &in_folder;
    if (!place) continue;
    Found found;
    const int64_t size = archive_entry_size(entry);
    if (!plain) {
      found.refusal = "is not a regular file";
    } else if (size < 0 || static_cast<uint64_t>(size) > max_size) {
      found.refusal = "is too large";
    } else {
      std::string data(static_cast<std::size_t>(size), '\0');
      const la_ssize_t got = size == 0 ? 0 : archive_read_data(in.get(), data.data(), data.size());
      if (got != static_cast<la_ssize_t>(size)) return archive_failure(in.get(), "the archive is damaged");
      found.content = std::move(data);
    }
    (*place)[top] = std::move(found);
  }
  if (!any_entry) return Error{"the archive is empty"};
  const bool one_folder = top_is_folder.size() == 1 && top_is_folder.begin()->second;
  const auto& place = one_folder ? in_folder : at_top;
  auto it = place.find(one_folder ? top_is_folder.begin()->first : std::string(name));
  if (it == place.end()) return std::optional<std::string>{};
  if (!it->second.content) return Error{"the archive's " + std::string(name) + " " + it->second.refusal};
  return it->second.content;
}

}  // namespace talvo::updater
