// The updater's requests and the reading of their answers: the settings
// object, the headers and bounds of each request, and the statuses that
// decide an outcome.
#include "updater/exchange.hpp"

#include <utility>

#include "updater/signature.hpp"

namespace talvo::updater {

// Every endpoint must be a non-empty string, and at least one must be given; e.g. {"endpoints":
// ["", "x"], "pubkey": "k"} fails on the first one.
Result<UpdaterSettings> parse_updater_settings(const nlohmann::json& value) {
  if (!value.is_object()) return Error{"the updater settings are not an object"};
  UpdaterSettings out;
  auto eps = value.find("endpoints");
  if (eps == value.end() || !eps->is_array() || eps->empty()) return Error{"the updater has no endpoint"};
  for (const auto& e : *eps) {
    if (!e.is_string() || e.get_ref<const std::string&>().empty()) return Error{"an updater endpoint is not a text"};
    out.endpoints.push_back(e.get<std::string>());
  }
  auto key = value.find("pubkey");
  if (key == value.end() || !key->is_string()) return Error{"the updater has no public key"};
  out.pubkey = key->get<std::string>();
  // The key is decoded only to refuse a bad one early; the settings keep the base64 text, not the
  // decoded key.
  if (auto k = decode_minisign_public_key(out.pubkey); !k)
    return Error{"the updater's public key: " + k.error().message};
  return out;
}

std::string updater_user_agent(const config::SemVer& current) { return "talvo-updater/" + current.to_string(); }

namespace {

// A GET of `url` for `accept`, within `timeout`, naming the updater; the
// body is read only for a success.
Result<UpdateRequest> update_request(std::string url, std::string_view accept, std::chrono::milliseconds timeout,
                                     const config::SemVer& current) {
  // The address is checked before anything else is filled in, so an address that breaks the
  // transport rule never becomes a request.
  if (Status st = check_update_transport(url); !st) return st.error();
  UpdateRequest out;
  out.request.url = std::move(url);
  out.request.headers = {{"Accept", std::string(accept)}};
  out.options.total_timeout = timeout;
  out.options.user_agent = updater_user_agent(current);
  out.options.body_only_on_success = true;
  return out;
}

}  // namespace

Result<UpdateRequest> manifest_request(std::string_view endpoint, const config::SemVer& current) {
  // Markers are replaced before update_request checks the transport, so the address that is
  // checked is the one that gets sent.
  auto out = update_request(replace_endpoint_markers(endpoint, current), "application/json", manifest_timeout, current);
  // The body cap is set only on a built request; downloads get no cap here and are bounded by
  // their timeout only.
  if (out) out->options.max_body = 1024 * 1024;  // a manifest is a few hundred bytes
  return out;
}

ManifestAnswer read_manifest_answer(const Result<net::HttpResponse>& answer, const config::SemVer& current,
                                    const std::vector<std::string>& platform_keys) {
  auto next = [](std::string why) { return ManifestAnswer{false, Error{std::move(why)}}; };
  if (!answer) return next("the update endpoint could not be reached: " + answer.error().message);
  // 204 is tested before the 200-299 range, so it ends the search with no offer instead of being
  // parsed as an empty manifest.
  if (answer->status == 204) return {true, std::optional<UpdateOffer>{}};
  if (answer->status < 200 || answer->status > 299)
    return next("the update endpoint answered with status " + std::to_string(answer->status));
  if (!answer->body_complete) return next("the update manifest could not be read to its end");
  // Final whatever the parse gives: a manifest that is refused stops the search instead of falling
  // through to the next endpoint.
  return {true, parse_manifest(answer->body, current, platform_keys)};
}

Result<UpdateRequest> download_request(std::string_view url, const config::SemVer& current) {
  return update_request(std::string(url), "application/octet-stream", download_timeout, current);
}

// The answer is taken by value so that its body can be moved out at the end rather than copied.
Result<std::string> read_download_answer(Result<net::HttpResponse> answer) {
  if (!answer) return Error{"the download failed: " + answer.error().message};
  if (answer->status < 200 || answer->status > 299)
    return Error{"Download request failed with status: " + std::to_string(answer->status)};
  if (!answer->body_complete) return Error{"the download broke off"};
  return std::move(answer->body);
}

}  // namespace talvo::updater
