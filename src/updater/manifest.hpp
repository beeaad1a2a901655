// What the update endpoint offers this build: the platform keys it is asked
// under, the endpoint address with this build's values filled in, the
// transport rule, and the manifest reader that turns a response body into an
// offer of a newer version or nothing.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/semver.hpp"

namespace talvo::updater {

// "linux" on this build.
std::string_view updater_os_name();
// "x86_64" or "aarch64", from the compiler's target.
std::string_view updater_arch_name();
// "app": the bundle is a folder holding the program.
std::string_view updater_bundle_kind();
// The platform keys tried in the manifest's `platforms`, in order:
// "<os>-<arch>-<kind>", then "<os>-<arch>".
std::vector<std::string> updater_platform_keys();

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

}  // namespace talvo::updater
