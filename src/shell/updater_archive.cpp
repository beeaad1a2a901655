// Unpacking an update archive (gzip, then tar) from memory into a folder of
// its own. Every entry's name is checked and rewritten to an absolute path
// under the destination, so no extraction depends on the process's working
// folder; libarchive's secure-extraction flags stand behind our own checks.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shell/updater.hpp"

namespace talvo::shell {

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

}  // namespace

Status extract_update_archive(std::string_view archive, const fs::path& dest_in) {
  std::error_code ec;
  // Real folders all the way: the symlink check of libarchive refuses any
  // link on the way to an entry, the destination's own parents included.
  fs::path dest = fs::canonical(dest_in, ec);
  if (ec) return Error{"the unpack folder cannot be used: " + ec.message()};

  std::unique_ptr<struct archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<struct archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) return Error{"out of memory for the archive reader"};
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Absolute names are refused by entry_components before they are rewritten
  // to absolute paths under `dest`, so NOABSOLUTEPATHS cannot be set here.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    return archive_failure(in.get(), "the archive cannot be read");

  std::set<std::string> regular_files;
  bool checked_filter = false;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return archive_failure(in.get(), "the archive is damaged");
    if (!checked_filter) {
      if (archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP)
        return Error{"the archive is not gzip-compressed"};
      checked_filter = true;
    }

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

    // No set-user or set-group bits from an archive.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    const fs::path target_path = dest / rel;
    archive_entry_set_pathname(entry, target_path.c_str());

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      return archive_failure(out.get(), "an archive entry cannot be written (" + rel + ")");
    if (!hardlink && type == AE_IFREG && archive_entry_size(entry) > 0) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int rd = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (rd == ARCHIVE_EOF) break;
        if (rd < ARCHIVE_WARN) return archive_failure(in.get(), "the archive is damaged");
        if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
          return archive_failure(out.get(), "an archive entry cannot be written (" + rel + ")");
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return archive_failure(out.get(), "an archive entry cannot be finished (" + rel + ")");

    if (type == AE_IFREG && !hardlink)
      regular_files.insert(rel);
    else
      regular_files.erase(rel);
  }
  if (!checked_filter) return Error{"the archive is empty"};
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return archive_failure(out.get(), "the archive cannot be finished");
  return {};
}

}  // namespace talvo::shell
