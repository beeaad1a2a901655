// The site record: which URLs belong to the site, and the site's URL for a
// path. H is the site host, talvo.app, with api.talvo.app beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "site/site.hpp"
#include "talvo_settings.hpp"

namespace talvo {
namespace {

Site https_site() { return make_site("https://talvo.app", "https://talvo.app", {"talvo.app", "api.talvo.app"}); }

net::Url url(const std::string& text) {
  auto u = net::Url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return *u;
}

TEST(Site, IsSiteUrl) {
  const Site site = https_site();
  const Site http_site = make_site("http://127.0.0.1:8080", "http://127.0.0.1:8080", {"127.0.0.1:8080"});
  struct Case {
    const Site* site;
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {&site, "https://talvo.app", true},
      {&site, "https://talvo.app/home?x=1#top", true},
      {&site, "https://api.talvo.app/api/v1/x", true},
      {&site, "https://talvo.app:443/home", true},
      {&site, "https://TALVO.App/home", true},
      {&site, "https://user:pass@talvo.app/home", true},
      {&site, "https://talvo.app:8443/home", false},
      {&site, "http://talvo.app/home", false},
      {&site, "wss://talvo.app/", false},
      {&site, "https://www.talvo.app/", false},
      {&site, "https://talvo.app./", false},
      {&site, "https://talvo.app.evil.example/", false},
      {&site, "https://evil.example/talvo.app", false},
      {&site, "https://talvo.ap/", false},
      {&site, "about:blank", false},
      {&site, "data:text/html,hi", false},
      {&site, "blob:https://talvo.app/1234", false},
      {&site, "file:///talvo.app", false},
      {&http_site, "http://127.0.0.1:8080/home", true},
      {&http_site, "http://127.0.0.1:8081/home", false},
      {&http_site, "http://127.0.0.1/home", false},
      {&http_site, "https://127.0.0.1:8080/home", true},  // https always passes the scheme step
      {&http_site, "http://0x7f.0.0.1:8080/", true},  // the parser writes IPv4 hosts in dotted form
  };
  for (const auto& c : cases) EXPECT_EQ(is_site_url(*c.site, url(c.url)), c.want) << c.url;
}

TEST(Site, HttpSiteAdmitsItsOwnHostOverHttp) {
  const Site site = make_site("http://talvo.test", "http://talvo.test", {"talvo.test"});
  EXPECT_TRUE(is_site_url(site, url("http://talvo.test/home")));
  EXPECT_TRUE(is_site_url(site, url("https://talvo.test/home")));
  EXPECT_TRUE(is_site_url(site, url("http://talvo.test:80/home")));
}

TEST(Site, SiteUrlJoinsOrFallsBackToTheOrigin) {
  const Site site = https_site();
  EXPECT_EQ(site_url(site, "/signin").href(), "https://talvo.app/signin");
  EXPECT_EQ(site_url(site, "/home").href(), "https://talvo.app/home");
  EXPECT_EQ(site_url(site, "https://other.example/x").href(), "https://other.example/x");
  EXPECT_EQ(site_url(site, "https://[::1").href(), "https://talvo.app/");
}

TEST(Site, BuiltInSettings) {
  const Site site = new_site();
  EXPECT_EQ(site.origin.href().back(), '/');
  EXPECT_EQ(site.origin, site.api_origin);
  ASSERT_EQ(site.allowed_hosts.size(), 2u);
  // The built-in host, in the URL parser's spelling.
  EXPECT_EQ(site.allowed_hosts[0],
            url(std::string(site.origin.scheme()) + "://" + std::string(settings::allowed_hosts_setting[0]))
                .host_with_port());
  EXPECT_EQ(site.allowed_hosts[1], "api." + site.allowed_hosts[0]);
  EXPECT_EQ(site.origin.host_with_port(), site.allowed_hosts[0]);
  EXPECT_TRUE(is_site_url(site, site_url(site, "/home")));
}

// The built-in hosts come from the configured origin text, lower-cased and
// with its port as written; the record holds them as the URL parser writes
// hosts, or the window could never show its own site.
TEST(Site, AllowedHostsTakeTheParsersForm) {
  struct Case {
    std::string origin;
    std::string configured_host;  // as the build writes it, port included
    std::string want;             // the first allowed host
  };
  const Case cases[] = {
      {"https://talvo.app:443", "talvo.app:443", "talvo.app"},
      {"http://talvo.test:80", "talvo.test:80", "talvo.test"},
      {"https://TALVO.App", "TALVO.App", "talvo.app"},
      {"https://bücher.example", "bücher.example", "xn--bcher-kva.example"},
      {"https://talvo.app/", "talvo.app", "talvo.app"},
      {"https://talvo.app:08443", "talvo.app:08443", "talvo.app:8443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    const Site site = make_site(c.origin, c.origin, {c.configured_host, "api." + c.configured_host});
    ASSERT_EQ(site.allowed_hosts.size(), 2u);
    EXPECT_EQ(site.allowed_hosts[0], c.want);
    EXPECT_EQ(site.allowed_hosts[0], site.origin.host_with_port());
    EXPECT_EQ(site.allowed_hosts[1],
              url(std::string(site.origin.scheme()) + "://api." + c.configured_host).host_with_port());
    EXPECT_TRUE(is_site_url(site, site_url(site, "/home")));
    EXPECT_TRUE(is_site_url(site, url(c.origin)));
    const std::string api = std::string(site.origin.scheme()) + "://api." + c.configured_host + "/api/v1/x";
    EXPECT_TRUE(is_site_url(site, url(api)));
  }
  // Texts that are not a bare host stay as written and admit nothing more.
  const Site odd =
      make_site("https://talvo.app", "https://talvo.app", {"evil@talvo.app", "talvo.app/x", "api.127.0.0.1"});
  EXPECT_EQ(odd.allowed_hosts, (std::vector<std::string>{"evil@talvo.app", "talvo.app/x", "api.127.0.0.1"}));
  EXPECT_FALSE(is_site_url(odd, url("https://talvo.app/")));
}

TEST(SiteDeathTest, MalformedOriginsAreFatal) {
  EXPECT_DEATH(make_site("not a url", "https://talvo.app", {}), "valid site origin");
  EXPECT_DEATH(make_site("https://talvo.app", "https://[", {}), "valid API origin");
}

}  // namespace
}  // namespace talvo
