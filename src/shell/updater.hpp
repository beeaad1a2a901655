// The updater plug-in: asks the update endpoint for the manifest, decides
// whether it offers a newer version for this build, downloads the archive,
// verifies its minisign signature and swaps the new bundle in. Nothing that
// fails to verify ever reaches the disk, and a failed installation leaves the
// installed bundle in place (or names where it was left).
#pragma once
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/app_config.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"

namespace talvo::shell {

// ---- Platform identity -------------------------------------------------

// "linux" on this build.
std::string_view updater_os_name();
// "x86_64" or "aarch64", from the compiler's target.
std::string_view updater_arch_name();
// "app": the bundle is a folder holding the program.
std::string_view updater_bundle_kind();
// The platform keys tried in the manifest's `platforms`, in order:
// "<os>-<arch>-<kind>", then "<os>-<arch>".
std::vector<std::string> updater_platform_keys();

// ---- Manifest ----------------------------------------------------------

// What a manifest offers this build.
struct UpdateOffer {
  std::string version;  // canonical text of the offered version
  config::SemVer semver;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

// Checks an RFC 3339 date-time ("2024-05-01T12:00:00Z", offsets, fractions);
// the error names what is wrong.
Status validate_rfc3339(std::string_view text);

// Reads the manifest body and compares its version with `current`:
// nullopt when the offered version is not greater (nothing newer), the offer
// when it is, or the refusal of the body.
Result<std::optional<UpdateOffer>> parse_manifest(std::string_view body, const config::SemVer& current,
                                                  const std::vector<std::string>& platform_keys);

// Replaces the endpoint markers ({{current_version}}, {{target}}, {{arch}},
// {{bundle_type}}, plain or percent-encoded) with this build's values.
std::string replace_endpoint_markers(std::string_view endpoint, const config::SemVer& current);

// Updates travel over https; plain http is accepted for loopback hosts only
// (the test and end-to-end servers).
Status check_update_transport(std::string_view url);

// ---- Signatures (minisign format over libsodium) -----------------------

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": signed over BLAKE2b-512 of the message
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// `text` is the key or signature file itself (lines of text).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);
// Both arguments are the base64 form of the whole file, as the settings and
// the manifest carry them.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64);
Result<MinisignSignature> decode_minisign_signature(std::string_view base64);

// Verifies `message` against the signature and the key: the key ids must
// match, the signature must hold over the message (or its BLAKE2b-512 for
// prehashed signatures) and the global signature over signature + trusted
// comment.
Status verify_minisign(std::string_view message, const MinisignPublicKey& key, const MinisignSignature& sig);
// The same from the base64 forms.
Status verify_update_signature(std::string_view message, std::string_view pubkey_base64,
                               std::string_view signature_base64);

// ---- Archive -----------------------------------------------------------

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
// nothing outside it is written.
Status extract_update_archive(std::string_view archive, const std::filesystem::path& dest,
                              const UnpackLimits& limits = {});

// ---- Application folder ------------------------------------------------

// The file at the top of an installed application folder that marks it as
// this program's own. The updater replaces a folder only when it carries the
// marker, and installs an archive only when the archive's folder carries one
// with the same identifier. Its content is a small JSON object:
// {"identifier": "...", "version": "..."}.
inline constexpr std::string_view app_folder_marker = "talvo-app.json";

struct AppFolderMark {
  std::string identifier;
  std::string version;
};

// Reads `folder`'s marker: a regular file (not a link), small, holding a JSON
// object with a non-empty `identifier` text and a `version` text. The error
// says why the folder is not an application folder.
Result<AppFolderMark> read_app_folder_marker(const std::filesystem::path& folder);

// ---- Installation ------------------------------------------------------

// The filesystem and process operations of an installation, one virtual
// each so that tests can make any step fail. Calls returning int give 0 or
// an errno value.
class InstallOps {
 public:
  virtual ~InstallOps() = default;
  // Whether the current user may create and rename entries in `dir`.
  virtual bool writable(const std::filesystem::path& dir);
  // mkdtemp(dir / (prefix + "XXXXXX")).
  virtual Result<std::filesystem::path> make_temp_dir(const std::filesystem::path& dir, std::string_view prefix);
  // Unpacks with `limits`.
  virtual Status extract(std::string_view archive, const std::filesystem::path& dest);
  virtual int set_mode(const std::filesystem::path& path, mode_t mode);
  // Swaps two paths in one step (renameat2 with RENAME_EXCHANGE).
  virtual int exchange(const std::filesystem::path& a, const std::filesystem::path& b);
  // rename(2): replaces an empty folder at `to`.
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int remove_all(const std::filesystem::path& path);
  // Sets the access and modification times to now.
  virtual int touch(const std::filesystem::path& path);
  // Runs argv (argv[0] looked up in PATH) and waits: its exit status, or an
  // error when it could not be started or was killed.
  virtual Result<int> run(const std::vector<std::string>& argv);
  // A random suffix for names made by the administrator step.
  virtual std::string random_suffix();

  UnpackLimits limits;
};

// What the administrator step's exit statuses mean (besides 0).
inline constexpr int privileged_copy_failed = 3;
inline constexpr int privileged_move_aside_failed = 4;
inline constexpr int privileged_move_in_failed = 5;
inline constexpr int privileged_restore_failed = 6;

// The fixed shell text run by `pkexec /bin/sh -c`; its paths arrive as
// positional parameters ($1 new bundle, $2 installed bundle, $3 staging
// name, $4 aside name), never inside the text.
std::string_view privileged_install_script();

class Installer {
 public:
  explicit Installer(std::shared_ptr<InstallOps> ops = nullptr);

  // Replaces the folder `bundle` with the content of `archive`. `bundle`
  // must carry the application folder's marker, and so must the new bundle,
  // with the same identifier. When `executable` is given, the new bundle must
  // hold a file of that name. The archive may hold the bundle's content, or
  // one top-level folder whose content is the bundle (a bundle holds its
  // program, a file, so a lone top-level folder can only be the bundle
  // folder itself).
  Status install(std::string_view archive, const std::filesystem::path& bundle,
                 const std::optional<std::string>& executable = std::nullopt);

 private:
  Status install_as_user(std::string_view archive, const std::filesystem::path& bundle,
                         const std::optional<std::string>& executable);
  Status install_as_admin(std::string_view archive, const std::filesystem::path& bundle,
                          const std::optional<std::string>& executable);
  Result<std::filesystem::path> unpack(std::string_view archive, const std::filesystem::path& temp,
                                       const std::filesystem::path& bundle,
                                       const std::optional<std::string>& executable);
  std::string identifier_;  // the installed folder's, read by install()
  std::shared_ptr<InstallOps> ops_;
};

// ---- The prepared updater ----------------------------------------------

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the minisign public-key file
};

// Reads the plug-in's settings object ({"endpoints": [...], "pubkey": "..."}).
Result<UpdaterSettings> parse_updater_settings(const nlohmann::json& value);

inline constexpr std::chrono::seconds manifest_timeout{30};
inline constexpr std::chrono::minutes download_timeout{60};

class Updater {
 public:
  Updater(UpdaterSettings settings, config::SemVer current, std::filesystem::path bundle,
          std::optional<std::string> executable, std::shared_ptr<InstallOps> ops);

  // The updater must outlive the tasks below. Each is suspended, holding no
  // thread, while its request is in flight.
  // nullopt: nothing newer.
  Task<Result<std::optional<UpdateOffer>>> check() const;
  // Downloads the whole archive into memory.
  Task<Result<std::string>> download(UpdateOffer offer) const;
  // The download, then the signature check and the installation, which run
  // on the blocking pool.
  Task<Status> download_and_install(UpdateOffer offer) const;

  std::string user_agent() const;
  const std::filesystem::path& bundle() const { return bundle_; }

 private:
  UpdaterSettings settings_;
  config::SemVer current_;
  std::filesystem::path bundle_;
  std::optional<std::string> executable_;
  std::shared_ptr<InstallOps> ops_;
};

// The plug-in registered as "updater". Settings come from the configuration
// record's plug-in settings under "updater"; the running version from its
// package information.
class UpdaterPlugin : public Plugin {
 public:
  // The bundle is the folder of this process's executable, links resolved
  // now. Updates are offered only when that folder carries the application
  // folder's marker for this program's identifier.
  UpdaterPlugin();
  // For tests and the end-to-end build: a given bundle folder and program name.
  UpdaterPlugin(std::filesystem::path bundle, std::optional<std::string> executable);

  std::string_view name() const override { return "updater"; }

  // Prepares an updater for this application; an error when the settings
  // are missing or unusable, or the bundle is unknown or not an application
  // folder of this program (the reason also goes to stderr, since the user
  // sees at most a generic notice).
  Result<std::shared_ptr<const Updater>> updater(const AppHandle& app) const;

  // Restarts the application after an installation (AppHandle::restart
  // unless replaced; tests replace it). Set before the application runs.
  void restart(const AppHandle& app) const;
  std::function<void(const AppHandle&)> restart_hook;
  // Filesystem operations for installations (default: the real ones).
  std::shared_ptr<InstallOps> install_ops;

 private:
  std::optional<std::filesystem::path> bundle_;
  std::optional<std::string> executable_;
};

}  // namespace talvo::shell
