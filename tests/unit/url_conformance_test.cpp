// Runs the public URL conformance data (parsing, host processing and form
// decoding) against the parser, reading the JSON files where they are kept.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "net/url.hpp"

namespace {

using nlohmann::json;
using talvo::net::Url;

bool is_surrogate_escape(const std::string& t, size_t i, unsigned lo, unsigned hi) {
  if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return false;
  const unsigned v = static_cast<unsigned>(std::stoul(t.substr(i + 2, 4), nullptr, 16));
  return v >= lo && v <= hi;
}

// The data holds strings with lone UTF-16 surrogates. A URL parser is handed
// scalar values, where a lone surrogate has already become U+FFFD, so the
// escapes are rewritten that way before the JSON reader (which rejects them)
// sees the text.
std::string replace_lone_surrogates(const std::string& t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\' || i + 1 >= t.size()) {
      out += t[i];
      continue;
    }
    if (is_surrogate_escape(t, i, 0xD800, 0xDBFF) && is_surrogate_escape(t, i + 6, 0xDC00, 0xDFFF)) {
      out.append(t, i, 12);
      i += 11;
    } else if (is_surrogate_escape(t, i, 0xD800, 0xDFFF)) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(t, i, 2);  // any other escape, including an escaped backslash
      ++i;
    }
  }
  return out;
}

json load(const std::string& name) {
  const std::string path = std::string(TALVO_TESTDATA_DIR) + "/url/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return json::array();
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return json::parse(replace_lone_surrogates(text));
}

// The URL API's getters, built from the parser's accessors.
json components(const Url& u) {
  return {
      {"href", u.href()},
      {"protocol", std::string(u.scheme()) + ":"},
      {"username", std::string(u.username())},
      {"password", std::string(u.password())},
      {"host", u.host_with_port()},
      {"hostname", std::string(u.host())},
      {"port", u.port() ? std::to_string(*u.port()) : std::string()},
      {"pathname", std::string(u.pathname())},
      {"search", u.search()},
      {"hash", u.hash()},
      {"origin", u.origin()},
  };
}

void report(const char* what, int passed, int total) {
  std::cout << "[ url data ] " << what << ": " << passed << " of " << total << " cases pass\n";
}

TEST(UrlConformance, ParsesEveryCaseOfTheUrlTestData) {
  const json data = load("urltestdata.json");
  int total = 0;
  int passed = 0;
  for (const json& c : data) {
    if (!c.is_object()) continue;  // comment lines
    ++total;
    const std::string input = c.at("input").get<std::string>();
    std::optional<Url> url;
    bool base_failed = false;
    if (c.at("base").is_null()) {
      url = Url::parse(input);
    } else {
      const std::optional<Url> base = Url::parse(c.at("base").get<std::string>());
      base_failed = !base;
      if (base) url = Url::parse(input, &*base);
    }
    SCOPED_TRACE("input <" + input + "> base " + c.at("base").dump());
    ASSERT_FALSE(base_failed) << "base must parse";
    if (c.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << "should fail but gave " << url->href();
      if (!url) ++passed;
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "should parse to " << c.at("href");
      continue;
    }
    const json got = components(*url);
    bool ok = true;
    for (const auto& [key, want] : got.items()) {
      if (!c.contains(key)) continue;  // origin is given only for some cases
      EXPECT_EQ(want, c.at(key)) << key;
      ok = ok && want == c.at(key);
    }
    // A serialization is a fixed point of the parser.
    const std::optional<Url> again = Url::parse(url->href());
    EXPECT_TRUE(again && again->href() == url->href()) << "reparse of " << url->href();
    if (ok) ++passed;
  }
  report("urltestdata.json", passed, total);
  EXPECT_GT(total, 500);
}

// Hosts where ICU's UTS 46 (the library hosts go through) answers otherwise
// than the data, each with the reason. A listed case must still differ, so
// the list shrinks when ICU changes.
const std::set<std::string>& known_idna_divergences() {
  static const std::set<std::string> cases = {
      // "1.\u064A": the domain holds an RTL label, so ICU holds every label
      // to the RFC 5893 Bidi rule, and "1" fails its first condition (a label
      // must start with L, R or AL; '1' is EN). The data expects acceptance
      // of an all-digit label in a Bidi domain, which the URL Standard's
      // numeric-label discussion allows and ICU 72 does not.
      "1.\u064A",
  };
  return cases;
}

TEST(UrlConformance, ProcessesEveryHostOfTheToAsciiData) {
  const json data = load("toascii.json");
  int total = 0;
  int passed = 0;
  int diverging = 0;
  for (const json& c : data) {
    if (!c.is_object()) continue;
    ++total;
    const std::string input = c.at("input").get<std::string>();
    SCOPED_TRACE("host input <" + input + ">");
    const std::optional<Url> url = Url::parse("https://" + input + "/x");
    if (known_idna_divergences().count(input) != 0) {
      const bool same = c.at("output").is_null() ? !url : (url && url->host() == c.at("output").get<std::string>());
      EXPECT_FALSE(same) << "listed as diverging but now matches the data: take it off the list";
      ++diverging;
      continue;
    }
    if (c.at("output").is_null()) {
      EXPECT_FALSE(url.has_value()) << "should fail but gave " << url->href();
      if (!url) ++passed;
      continue;
    }
    const std::string want = c.at("output").get<std::string>();
    if (!url) {
      ADD_FAILURE() << "should give host " << want;
      continue;
    }
    EXPECT_EQ(url->host(), want);
    EXPECT_EQ(url->pathname(), "/x");
    if (url->host() == want) ++passed;
  }
  report("toascii.json", passed, total);
  std::cout << "[ url data ] toascii.json: " << diverging << " listed ICU divergence(s)\n";
  EXPECT_EQ(diverging, static_cast<int>(known_idna_divergences().size()));
  EXPECT_GT(total, 30);
}

TEST(UrlConformance, DecodesEveryCaseOfTheFormData) {
  const json data = load("urlencoded-parser-data.json");
  int total = 0;
  int passed = 0;
  for (const json& c : data) {
    if (!c.is_object()) continue;
    ++total;
    const std::string input = c.at("input").get<std::string>();
    SCOPED_TRACE("form input <" + input + ">");
    talvo::net::QueryPairs want;
    for (const json& pair : c.at("output"))
      want.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    const talvo::net::QueryPairs got = talvo::net::form_urlencoded_parse(input);
    EXPECT_EQ(got, want);
    if (got == want) ++passed;
  }
  report("urlencoded-parser-data.json", passed, total);
  EXPECT_GT(total, 30);
}

}  // namespace
