// The updater's two HTTP exchanges as plain values: the settings they come
// from, the manifest request and what one endpoint's answer means, the
// archive request and what its answer yields. Whoever sends the requests
// (the shell's plug-in awaits them on its task runtime) decides nothing of
// its own.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "config/semver.hpp"
#include "net/http_client.hpp"
#include "updater/manifest.hpp"

namespace talvo::updater {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the minisign public-key file
};

// Reads the plug-in's settings object ({"endpoints": [...], "pubkey": "..."}).
Result<UpdaterSettings> parse_updater_settings(const nlohmann::json& value);

inline constexpr std::chrono::seconds manifest_timeout{30};
inline constexpr std::chrono::minutes download_timeout{60};

// "talvo-updater/<running version>".
std::string updater_user_agent(const config::SemVer& current);

struct UpdateRequest {
  net::HttpRequest request;
  net::HttpOptions options;
};

// The manifest request to one endpoint, its markers replaced; an error when
// the address breaks the transport rule.
Result<UpdateRequest> manifest_request(std::string_view endpoint, const config::SemVer& current);

// What one endpoint's answer means. Not final when the endpoint gave no
// manifest (unreachable, a status outside 200-299, a body cut short): the
// next endpoint is asked, and `outcome` says why this one failed. Final
// otherwise: nothing newer (204, or a version not greater), an offer, or
// the manifest's refusal.
struct ManifestAnswer {
  bool final;
  Result<std::optional<UpdateOffer>> outcome;
};
ManifestAnswer read_manifest_answer(const Result<net::HttpResponse>& answer, const config::SemVer& current,
                                    const std::vector<std::string>& platform_keys);

// The archive's download request; an error when the address breaks the
// transport rule.
Result<UpdateRequest> download_request(std::string_view url, const config::SemVer& current);

// The whole archive, or why the download failed.
Result<std::string> read_download_answer(Result<net::HttpResponse> answer);

}  // namespace talvo::updater
