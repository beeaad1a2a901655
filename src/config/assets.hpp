// The launch page's files, built into the program Brotli-compressed, with
// the content-policy hashes of its scripts; and how an app-page request of
// the shell's own scheme resolves to a file, a content type and a policy.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo::config {

struct AssetEntry {
  std::string_view key;     // "/index.html"
  std::string_view stored;  // Brotli-compressed bytes
};

struct CspHash {
  enum class Kind { script, style };
  Kind kind;
  std::string_view text;  // "'sha256-…'"
};

struct PageHashes {
  std::string_view page;  // "/index.html"
  std::span<const CspHash> hashes;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const CspHash> script_hashes;
  std::span<const PageHashes> page_hashes;
};

// The table generated at build time from web/.
AssetTable embedded_assets();

void asset_setup();
std::optional<std::string> asset_lookup(const AssetTable& table, std::string_view key);
std::span<const AssetEntry> asset_iteration(const AssetTable& table);
std::vector<CspHash> asset_csp_hashes(const AssetTable& table, std::string_view page_key);

struct AppPageResponse {
  std::string body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML pages only
  bool found = true;  // false only for a table without "/index.html": answer with an error
};

struct AppConfig;
// Resolves an app-page address (scheme, host "localhost", path, query) to
// the file served for it; every address resolves (the launch page last).
AppPageResponse resolve_app_page(const AppConfig& config, std::string_view address);

}  // namespace talvo::config
