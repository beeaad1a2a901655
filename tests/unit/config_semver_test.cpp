// Semantic versions: what parses, what is refused, the text form, and the
// precedence order the updater relies on to offer only newer versions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/semver.hpp"

namespace talvo::config {
namespace {

// Uses EXPECT, not ASSERT, so a caller's loop keeps going after a bad case. On failure it returns
// a default SemVer.
SemVer must_parse(const std::string& text) {
  auto v = SemVer::parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().message);
  return v.ok() ? *v : SemVer{};
}

TEST(SemVerParse, AcceptsWellFormedVersionsAndKeepsTheirParts) {
  struct Case {
    std::string text;
    uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  // Each case must also round-trip through to_string, so "007" keeps its leading zeros.
  // "1.2.3---R-C-+-" splits at the first '-' into the pre-release "--R-C-" and at '+' into the
  // build "-". The largest uint64 is accepted, and one more is refused in the next test.
  const Case cases[] = {
      {"1.0.1", 1, 0, 1, {}, {}},
      {"0.0.0", 0, 0, 0, {}, {}},
      {"10.20.30", 10, 20, 30, {}, {}},
      {"1.2.3-alpha", 1, 2, 3, {"alpha"}, {}},
      {"1.2.3-alpha.1.x-y", 1, 2, 3, {"alpha", "1", "x-y"}, {}},
      {"1.2.3+build.007", 1, 2, 3, {}, {"build", "007"}},
      {"1.2.3-rc.1+exp.sha.5114f85", 1, 2, 3, {"rc", "1"}, {"exp", "sha", "5114f85"}},
      {"1.2.3---R-C-+-", 1, 2, 3, {"--R-C-"}, {"-"}},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, {}},
  };
  for (const Case& c : cases) {
    const SemVer v = must_parse(c.text);
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
    EXPECT_EQ(v.patch, c.patch) << c.text;
    EXPECT_EQ(v.pre, c.pre) << c.text;
    EXPECT_EQ(v.build, c.build) << c.text;
    EXPECT_EQ(v.to_string(), c.text) << "text form round-trips";
  }
}

// Refused inputs include leading zeros in numeric parts, empty parts or identifiers, a trailing
// '-' or '+', surrounding spaces, and characters outside ASCII letters, digits and '-'.
TEST(SemVerParse, RefusesMalformedTextWithADescription) {
  const char* bad[] = {
      "",           "1",         "1.0",         "1.0.0.0",     "v1.0.0",       " 1.0.0",
      "1.0.0 ",     "01.0.0",    "1.01.0",      "1.0.01",      "1..0",         "1.0.",
      "a.b.c",      "-1.0.0",    "1.0.0-",      "1.0.0+",      "1.0.0-a..b",   "1.0.0+a..b",
      "1.0.0-01",   "1.0.0-a_b", "1.0.0+a b",   "1.0.0-é",     "18446744073709551616.0.0",
  };
  for (const char* text : bad) {
    auto v = SemVer::parse(text);
    ASSERT_FALSE(v.ok()) << '"' << text << "\" must be refused";
    EXPECT_FALSE(v.error().message.empty()) << text;
  }
}

// The leading-zero rule covers only numeric pre-release identifiers: "0a" is alphanumeric and "0"
// is a single digit.
TEST(SemVerParse, BuildIdentifiersMayHaveLeadingZeros) {
  EXPECT_TRUE(SemVer::parse("1.0.0+001").ok());
  EXPECT_TRUE(SemVer::parse("1.0.0-0a").ok()) << "alphanumeric, not numeric";
  EXPECT_TRUE(SemVer::parse("1.0.0-0").ok());
}

// Every pair i<j is checked, not just neighbours, giving 190 pairs over 20 entries. Numeric
// identifiers compare by value (2 < 10), even past uint64 range, and rank below alphanumeric ones.
// A longer identifier list ranks above its prefix, and any pre-release ranks below the release.
TEST(SemVerOrder, FollowsPrecedenceChain) {
  // Each is strictly lower than the next.
  const char* chain[] = {
      "0.9.99",          "1.0.0-0",        "1.0.0-2",         "1.0.0-10",       "1.0.0-99999999999999999999",
      "1.0.0-alpha",     "1.0.0-alpha.1",  "1.0.0-alpha.beta", "1.0.0-beta",     "1.0.0-beta.2",
      "1.0.0-beta.11",   "1.0.0-rc.1",     "1.0.0",           "1.0.1",          "1.0.10",
      "1.1.0",           "2.0.0",          "2.1.0",           "2.1.1",          "10.0.0",
  };
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    for (size_t j = i + 1; j < std::size(chain); ++j) {
      const SemVer a = must_parse(chain[i]);
      const SemVer b = must_parse(chain[j]);
      EXPECT_TRUE(a < b) << chain[i] << " < " << chain[j];
      EXPECT_TRUE(b > a) << chain[j] << " > " << chain[i];
      EXPECT_FALSE(a == b);
    }
  }
}

TEST(SemVerOrder, IgnoresBuildMetadataAndUppercaseSortsFirst) {
  EXPECT_TRUE(must_parse("1.0.0+a") == must_parse("1.0.0+b"));
  EXPECT_TRUE(must_parse("1.0.0+a") == must_parse("1.0.0"));
  EXPECT_TRUE(must_parse("1.0.0-rc.1+x") == must_parse("1.0.0-rc.1"));
  // 'B' is 0x42 and 'a' is 0x61, so byte order puts uppercase first.
  EXPECT_TRUE(must_parse("1.0.0-B") < must_parse("1.0.0-a")) << "ASCII order";
}

}  // namespace
}  // namespace talvo::config
