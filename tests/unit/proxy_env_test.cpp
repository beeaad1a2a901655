// The proxy variables' reading: which variable speaks for an address, and
// which hosts a no_proxy list exempts.
#include "net/proxy_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "unit/signin_test_http_server.hpp"

namespace talvo::net {
namespace {

TEST(NoProxy, ExemptsNamesAddressesAndRanges) {
  struct Case {
    const char* list;
    const char* host;
    bool exempt;
  };
  const Case cases[] = {
      {"*", "example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", true},
      {".example.com", "www.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"www.example.com", "example.com", false},
      {"Example.COM", "example.com", true},
      {"example.com.", "example.com", true},
      {"a.test, example.com", "example.com", true},
      {"a.test b.test\tc.test", "c.test", true},
      {",,", "example.com", false},
      {"", "example.com", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/8", "127.0.0.2", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"10.1.2.0/23", "10.1.3.7", true},
      {"10.1.2.0/23", "10.1.4.7", false},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/", "10.0.0.1", false},
      {"::1", "[::1]", true},
      {"[::1]", "[::1]", true},
      {"fe80::/10", "[fe80::1]", true},
      {"fe80::/10", "[fec0::1]", false},
      {"127.0.0.1", "localhost", false},
      {"localhost", "127.0.0.1", false},
      {"0.0.0.0/0", "[::1]", false},  // another family
  };
  // The list and host are printed with a failure, because rows share no other label.
  for (const auto& c : cases) EXPECT_EQ(no_proxy_exempts(c.list, c.host), c.exempt) << c.list << " / " << c.host;
}

// The rows show the order: a lowercase variable beats uppercase, and the scheme's variable beats
// ALL_PROXY. An empty scheme variable falls back to ALL_PROXY. HTTP_PROXY never serves https. A
// NO_PROXY match yields applies true with no proxy, and with no matching variable at all applies
// is false.
TEST(EnvironmentProxy, TheVariableForTheSchemeElseAllProxyAndNoProxyFirst) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* scheme;
    bool applies;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "http://s:1"}}, "https", true, "http://s:1"},
      {{{"https_proxy", "http://s:1"}, {"HTTPS_PROXY", "http://S:2"}}, "https", true, "http://s:1"},
      {{{"HTTP_PROXY", "http://h:1"}}, "https", false, std::nullopt},
      {{{"ALL_PROXY", "socks5://a:1"}, {"https_proxy", "http://s:1"}}, "https", true, "http://s:1"},
      {{{"ALL_PROXY", "socks5://a:1"}, {"http_proxy", ""}}, "http", true, "socks5://a:1"},
      {{{"ALL_PROXY", "socks5://a:1"}, {"NO_PROXY", "host.test"}}, "https", true, std::nullopt},
      {{{"NO_PROXY", "host.test"}}, "http", true, std::nullopt},
      {{{"NO_PROXY", "other.test"}}, "http", false, std::nullopt},
      {{}, "https", false, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A guard for each case over the proxy variables, so one case's setenv calls do not carry into
    // the next.
    test::EnvGuard env(test::proxy_vars);
    // Set in list order with overwrite on. On POSIX, https_proxy and HTTPS_PROXY are distinct
    // names and can coexist.
    for (auto& [k, v] : cases[i].env) setenv(k, v, 1);
    // Every case asks about host.test, so NO_PROXY=host.test exempts it and other.test does not.
    const EnvironmentProxy got = environment_proxy(cases[i].scheme, "host.test");
    EXPECT_EQ(got.applies, cases[i].applies) << "case " << i;
    EXPECT_EQ(got.proxy, cases[i].proxy) << "case " << i;
  }
}

}  // namespace
}  // namespace talvo::net
