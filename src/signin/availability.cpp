// The providers request runs on the blocking pool so that no worker waits on
// the network; its client is made for this one exchange and dropped after.
#include "signin/availability.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/fatal.hpp"
#include "net/builtin_roots.hpp"
#include "net/http_client.hpp"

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

  // The job is a named local and the task is awaited by name: GCC 12
  // misplaces closures built inside a co_await expression.
  auto exchange = [request = std::move(request), options] { return net::http_send(request, options); };
  auto exchange_task = shell::Runtime::shared().spawn_blocking(std::move(exchange));
  auto response = co_await std::move(exchange_task);
  if (!response.ok()) co_return false;
  if (response->status < 200 || response->status > 299) co_return false;
  co_return providers_answer_allows(response->body, response->body_complete, provider);
}

}  // namespace talvo
