// Unpacking an update archive (gzip-compressed tar, held in memory) into one
// folder and nowhere else, within bounds that stop an archive from filling
// the disk.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace talvo::updater {

// Bounds on what one archive may unpack to. A real release is a few tens of
// megabytes in a few dozen files; the bounds sit far above that and only stop
// an archive that would fill the disk.
struct UnpackLimits {
  uint64_t max_total_bytes = uint64_t{1} << 30;  // sum of the regular files' sizes
  uint64_t max_entries = 100'000;
  // Free space the file system keeps after each file is written.
  uint64_t free_space_margin = uint64_t{64} << 20;
};

// Unpacks a gzip-compressed tar archive held in memory into `dest` (an
// existing, empty folder). Refused: absolute names, ".." components, device
// nodes, FIFOs and sockets, symlinks whose target is absolute, contains ".."
// after a name, or leaves `dest`, and hard links to anything but a regular
// file of the same archive; archives past `limits`. Any write that does not
// complete fails the unpack, and every regular file is checked against its
// entry's size at the end. On failure `dest` may hold part of the archive;
// nothing outside it is written. A set `stop` ends the unpack at the next
// entry or data block, with an error.
Status extract_update_archive(std::string_view archive, const std::filesystem::path& dest,
                              const UnpackLimits& limits = {}, const std::atomic<bool>* stop = nullptr);

// The content of the file `name` at the top of the bundle that `archive`
// holds, read without unpacking anything: the bundle is the archive's one
// top-level folder when it has exactly one, else the archive's top level, as
// an installation takes it. None when there is no such entry; an error when
// the archive cannot be read, or the entry is not a plain file (a link of
// either kind) or is larger than `max_size`. A later entry of the same name
// wins, as it would on disk. A set `stop` ends the reading with an error.
Result<std::optional<std::string>> read_bundle_file(std::string_view archive, std::string_view name,
                                                    std::size_t max_size, const std::atomic<bool>* stop = nullptr);

}  // namespace talvo::updater
