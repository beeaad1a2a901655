// Reads the launch-page files out of the built-in table (decoded afresh on
// every request, nothing cached) and resolves an app-page address to the
// file, content type and content policy the shell serves for it.
#include "config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "base/text.hpp"
#include "config/app_config.hpp"

namespace talvo::config {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

std::optional<std::string> brotli_decode(std::string_view stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::string out;
  // The first capacity is the stored size; the buffer grows as needed.
  out.resize(std::max<size_t>(stored.size(), 64));
  size_t avail_in = stored.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(stored.data());
  size_t written = 0;
  while (true) {
    size_t avail_out = out.size() - written;
    auto* next_out = reinterpret_cast<uint8_t*>(out.data() + written);
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::nullopt;  // trailing garbage after the stream
      out.resize(written);
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // an error, or a stream cut short
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The type the leading bytes announce: a markup document or a few image
// formats. Empty when they say nothing beyond "some text".
std::string_view sniff(std::string_view body) {
  if (body.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (body.starts_with("GIF87a") || body.starts_with("GIF89a")) return "image/gif";
  if (body.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  while (!body.empty() && (body[0] == ' ' || body[0] == '\t' || body[0] == '\n' || body[0] == '\r' || body[0] == '\f')) {
    body.remove_prefix(1);
  }
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<title", "<!--"}) {
    if (starts_with_ignoring_case(body, tag)) {
      const size_t n = tag.size();
      // The tag must end there ("<html>" or "<html " but not "<htmlx").
      if (tag == "<!--" || body.size() == n || body[n] == ' ' || body[n] == '>') return "text/html";
    }
  }
  return {};
}

std::string_view type_by_extension(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".mjs") || ends_with(path, ".js")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  return {};
}

std::string content_type(std::string_view requested_path, std::string_view body) {
  if (!ends_with(requested_path, ".svg")) {
    if (std::string_view sniffed = sniff(body); !sniffed.empty()) return std::string(sniffed);
  }
  if (std::string_view by_ext = type_by_extension(requested_path); !by_ext.empty()) return std::string(by_ext);
  if (ends_with(requested_path, ".svg")) return "image/svg+xml";
  return "text/plain";
}

std::string page_policy(const ContentPolicy& policy, const std::vector<CspHash>& hashes) {
  std::vector<std::pair<std::string, std::string>> directives(policy.begin(), policy.end());
  auto append = [&](std::string_view name, CspHash::Kind kind) {
    std::string extra;
    for (const CspHash& h : hashes) {
      if (h.kind == kind) (extra += ' ') += h.text;
    }
    if (extra.empty()) return;
    auto it = std::find_if(directives.begin(), directives.end(), [&](const auto& d) { return d.first == name; });
    if (it == directives.end()) {
      directives.emplace_back(std::string(name), std::string());
      it = std::prev(directives.end());
    }
    std::string& sources = it->second;
    const bool has_self = (" " + sources + " ").find(" 'self' ") != std::string::npos;
    if (!has_self) sources += sources.empty() ? "'self'" : " 'self'";
    sources += sources.empty() ? extra.substr(1) : extra;
  };
  append("script-src", CspHash::Kind::script);
  append("style-src", CspHash::Kind::style);
  std::string header;
  for (const auto& [name, sources] : directives) {
    if (!header.empty()) header += "; ";
    header += name;
    header += ' ';
    header += sources;
  }
  return header;
}

std::string as_key(std::string_view candidate) {
  std::string key;
  key.reserve(candidate.size() + 1);
  if (!candidate.starts_with('/')) key.push_back('/');
  key.append(candidate);
  return key;
}

}  // namespace

void asset_setup() {}

std::optional<std::string> asset_lookup(const AssetTable& table, std::string_view key) {
  for (const AssetEntry& entry : table.entries) {
    if (entry.key == key) return brotli_decode(entry.stored);
  }
  return std::nullopt;
}

std::span<const AssetEntry> asset_iteration(const AssetTable& table) { return table.entries; }

std::vector<CspHash> asset_csp_hashes(const AssetTable& table, std::string_view page_key) {
  std::vector<CspHash> out;
  for (const PageHashes& page : table.page_hashes) {
    if (page.page == page_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  out.insert(out.end(), table.script_hashes.begin(), table.script_hashes.end());
  return out;
}

AppPageResponse resolve_app_page(const AppConfig& config, std::string_view address) {
  // 1. Drop query and fragment, then scheme and host.
  address = address.substr(0, std::min(address.find_first_of("?#"), address.size()));
  if (const size_t scheme_end = address.find("://"); scheme_end != std::string_view::npos) {
    address.remove_prefix(scheme_end + 3);
    address.remove_prefix(std::min(address.find('/'), address.size()));
  }
  // 2. One trailing "/" goes; then percent-decoding.
  if (address.ends_with('/')) address.remove_suffix(1);
  std::string path = utf8_repaired(percent_decoded(address));
  // 3. The empty path is the launch page; otherwise one leading "/" goes.
  if (path.empty()) {
    path = "index.html";
  } else if (path.starts_with('/')) {
    path.erase(0, 1);
  }
  // 4. The fallbacks, ending with the launch page itself.
  const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html", "index.html"};
  const AssetTable& table = config.assets;
  for (const std::string& candidate : candidates) {
    const std::string key = as_key(candidate);
    std::optional<std::string> body = asset_lookup(table, key);
    if (!body) continue;
    AppPageResponse response;
    response.content_type = content_type(path, *body);
    if (ends_with(key, ".html") && config.settings.content_policy) {
      response.content_security_policy = page_policy(*config.settings.content_policy, asset_csp_hashes(table, key));
    }
    response.body = std::move(*body);
    return response;
  }
  // Only reachable with a table that lacks "/index.html".
  AppPageResponse missing;
  missing.found = false;
  return missing;
}

}  // namespace talvo::config
