// The sign-in task. It reads its cancel flag at exactly two points (after a
// successful availability check, and after a callback server that ended
// without a result); everywhere else it carries on, so a superseded sign-in
// still reports its own failures. The verifier and the code never leave it
// except inside the success script.
#include "signin/signin.hpp"

#include <utility>

#include "base/fatal.hpp"
#include "signin/availability.hpp"
#include "signin/callback_server.hpp"
#include "signin/pkce.hpp"
#include "signin/scripts.hpp"

namespace talvo {
namespace {

constexpr std::string_view exchange_path = "/api/v1/auth/oauth/native/exchange";

void deliver_failure(const SigninRequest& request, std::string_view code) {
  const std::string script = signin_failure_script(code, request.provider);
  deliver_signin_script(request.app, request.site, script, request.provider);
}

}  // namespace

shell::Task<void> run_native_signin(SigninRequest request) {
  if (!co_await check_browser_signin(request.site, request.provider)) {
    deliver_failure(request, "unavailable");
    co_return;
  }
  if (request.cancel->is_set()) co_return;

  auto bound = bind_signin_listener();
  if (!bound.ok()) {
    deliver_failure(request, "failed");
    co_return;
  }
  UniqueFd listener = std::move(bound).value();
  if (!set_socket_nonblocking(listener.get(), true).ok()) {
    listener.reset();
    deliver_failure(request, "failed");
    co_return;
  }

  const PkcePair pkce = new_pkce_pair();
  const auto port = socket_local_port(listener.get());
  const net::Url start =
      signin_start_url(request.site.api_origin, request.provider, pkce.code_challenge, port.ok() ? *port : 0, request.ref);

  if (!request.app.open_url(start.href()).ok()) {
    // The listener stays open until the script is out, then closes with it.
    deliver_failure(request, "failed");
    listener.reset();
    co_return;
  }

  // The listener moves into the server, which closes it when it ends; if the
  // runtime drops the job unrun, the job's own copy closes it.
  // A named job and a named task: GCC 12 misplaces closures built inside a
  // co_await expression.
  auto serve = [cancel = request.cancel, owned = std::move(listener), arabic = request.arabic]() mutable {
    return serve_signin_callback(std::move(cancel), owned.release(), arabic);
  };
  auto serve_task = shell::Runtime::shared().spawn_blocking(std::move(serve));
  CallbackOutcome outcome = co_await std::move(serve_task);

  switch (outcome.kind) {
    case CallbackOutcome::Kind::none:
      if (request.cancel->is_set()) co_return;
      deliver_failure(request, "failed");
      co_return;
    case CallbackOutcome::Kind::error:
      deliver_failure(request, outcome.error);
      co_return;
    case CallbackOutcome::Kind::code: {
      auto exchange = request.site.api_origin.join(exchange_path);
      if (!exchange) fatal("valid path", exchange_path);
      const std::string script = signin_success_script(provider_name(request.provider), exchange->href(), outcome.code,
                                                       pkce.code_verifier, request.next);
      deliver_signin_script(request.app, request.site, script, request.provider);
      co_return;
    }
  }
}

}  // namespace talvo
