// The providers request is awaited: the check is suspended while it is in
// flight and holds no thread; its client is made for this one exchange and
// dropped after.
#include "signin/availability.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/fatal.hpp"
#include "net/builtin_roots.hpp"
#include "net/http_client.hpp"
#include "shell/http_task.hpp"

namespace talvo {
namespace {

constexpr std::string_view providers_path = "/api/v1/auth/oauth/native/providers";
constexpr std::chrono::seconds providers_timeout{10};
constexpr long providers_max_redirects = 10;

}  // namespace

bool providers_answer_allows(std::string_view body, bool body_complete, SigninProvider provider) {
  // A body that did not arrive whole counts as null.
  if (!body_complete) return false;
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded() || !answer.is_object()) return false;
  const auto entry = answer.find(std::string(provider_name(provider)));
  if (entry == answer.end() || !entry->is_object()) return false;
  const auto browser = entry->find("browser");
  return browser != entry->end() && browser->is_boolean() && browser->get<bool>();
}

shell::Task<bool> check_browser_signin(const Site& site, SigninProvider provider) {
  auto address = site.api_origin.join(providers_path);
  if (!address) fatal("valid path", providers_path);

  net::HttpRequest request;
  request.method = "GET";
  request.url = address->href();
  request.headers = {{"Accept", "*/*"}, {"X-Talvo-Client", "desktop"}};
  net::HttpOptions options;
  options.total_timeout = providers_timeout;
  options.follow_redirects = true;
  options.max_redirects = providers_max_redirects;
  options.ca_pem = net::builtin_root_certificates();
  options.body_only_on_success = true;

  // A named local awaited by name: GCC 12 misplaces objects built inside a
  // co_await expression.
  shell::HttpExchange exchange(std::move(request), options);
  auto response = co_await exchange;
  if (!response.ok()) co_return false;
  if (response->status < 200 || response->status > 299) co_return false;
  co_return providers_answer_allows(response->body, response->body_complete, provider);
}

}  // namespace talvo
