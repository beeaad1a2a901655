// The URL parser's own behaviour beyond the public conformance data: the
// accessors, joins, origins, query pairs, the form writer, and hostile input
// (invalid UTF-8, NULs, huge and deeply dotted paths).
#include <gtest/gtest.h>

#include <string>

#include "net/url.hpp"

namespace {

using talvo::net::QueryPairs;
using talvo::net::Url;

// One table row: an input and what each accessor must report for it. A port of -1 and a null query
// or fragment pointer mean the value is absent and compare against std::nullopt, while "" means
// present but empty, as the last row shows for "?#".
struct Parts {
  const char* input;
  const char* href;
  const char* scheme;
  const char* host;
  int port;  // -1: none
  const char* pathname;
  const char* query;  // nullptr: null query
  const char* fragment;
  // Expected has_opaque_path(). The about:, data:, blob: and mailto: rows set it, and their
  // pathname is everything after the scheme's colon, with no leading slash.
  bool opaque;
};

// Each row pins href together with every accessor, so one row checks a whole normalisation. The
// rows cover a lower-cased scheme and host, and a default port dropped (443 for https, 80 for
// http, both giving -1). They cover spaces percent-encoded, and IPv4 written in hex, octal or as
// one number turned into dotted decimal. They cover IPv6 compressed, a Unicode host turned to
// punycode, and outer spaces, tabs and newlines removed. In the file row "C|" becomes "C:", and
// the ".." segments stop at the drive letter.
TEST(UrlParse, SplitsOrdinaryUrlsIntoTheirParts) {
  const Parts cases[] = {
      {"https://talvo.app", "https://talvo.app/", "https", "talvo.app", -1, "/", nullptr, nullptr, false},
      {"HTTPS://Talvo.APP:443/Home?x=1#Top", "https://talvo.app/Home?x=1#Top", "https", "talvo.app", -1, "/Home", "x=1",
       "Top", false},
      {"http://talvo.app:8080/a b?c d#e f", "http://talvo.app:8080/a%20b?c%20d#e%20f", "http", "talvo.app", 8080,
       "/a%20b", "c%20d", "e%20f", false},
      {"https://user:pa:ss@h/", "https://user:pa%3Ass@h/", "https", "h", -1, "/", nullptr, nullptr, false},
      {"about:blank", "about:blank", "about", "", -1, "blank", nullptr, nullptr, true},
      {"data:text/plain,hi there", "data:text/plain,hi there", "data", "", -1, "text/plain,hi there", nullptr, nullptr,
       true},
      {"blob:https://talvo.app/1-2", "blob:https://talvo.app/1-2", "blob", "", -1, "https://talvo.app/1-2", nullptr,
       nullptr, true},
      {"web+talvo://Host/p?q", "web+talvo://Host/p?q", "web+talvo", "Host", -1, "/p", "q", nullptr, false},
      {"mailto:a@b", "mailto:a@b", "mailto", "", -1, "a@b", nullptr, nullptr, true},
      {"http://0x7f.1:80", "http://127.0.0.1/", "http", "127.0.0.1", -1, "/", nullptr, nullptr, false},
      {"http://0300.0250.1.1/", "http://192.168.1.1/", "http", "192.168.1.1", -1, "/", nullptr, nullptr, false},
      {"http://4294967295/", "http://255.255.255.255/", "http", "255.255.255.255", -1, "/", nullptr, nullptr, false},
      {"http://[0:0:0:0:0:0:0:1]:81/", "http://[::1]:81/", "http", "[::1]", 81, "/", nullptr, nullptr, false},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "http", "[1:0:0:2::3]", -1, "/", nullptr, nullptr, false},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/", "http", "[::ffff:102:304]", -1, "/", nullptr, nullptr,
       false},
      {"https://B\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/", "https", "xn--bcher-kva.example", -1, "/", nullptr, nullptr, false},
      {"file:///C|/x/../..", "file:///C:/", "file", "", -1, "/C:/", nullptr, nullptr, false},
      {"  https://h/\t\na?#  ", "https://h/a?#", "https", "h", -1, "/a", "", "", false},
  };
  // ASSERT stops at a row that fails to parse, since the checks after it would dereference an
  // empty optional.
  for (const Parts& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    // port() yields an optional<uint16_t>, so -1 becomes std::nullopt and any other value is
    // narrowed to 16 bits before comparing.
    EXPECT_EQ(url->port(), c.port < 0 ? std::nullopt : std::optional<uint16_t>(static_cast<uint16_t>(c.port)));
    EXPECT_EQ(url->pathname(), c.pathname);
    // query() and fragment() yield optional string_views, so a null pointer in the row stands for
    // no query or fragment at all.
    EXPECT_EQ(url->query(), c.query ? std::optional<std::string_view>(c.query) : std::nullopt);
    EXPECT_EQ(url->fragment(), c.fragment ? std::optional<std::string_view>(c.fragment) : std::nullopt);
    EXPECT_EQ(url->has_opaque_path(), c.opaque);
  }
}

// The empty password after ':' vanishes from href, and the username keeps its escape as typed. A
// bare "?" and "#" give an empty search and hash. host_with_port carries 81 because it is not
// http's default.
TEST(UrlParse, ReportsUserInfoSearchHashAndHostWithPort) {
  const auto url = Url::parse("http://us%20er:@talvo.app:81/p?#");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://us%20er@talvo.app:81/p?#");
  EXPECT_EQ(url->username(), "us%20er");
  EXPECT_EQ(url->password(), "");
  EXPECT_EQ(url->search(), "");
  EXPECT_EQ(url->hash(), "");
  EXPECT_EQ(url->host_with_port(), "talvo.app:81");
  EXPECT_TRUE(url->has_host());
  // A URL without a host gives an empty host_with_port instead of a failure.
  const auto no_host = Url::parse("about:blank");
  ASSERT_TRUE(no_host);
  EXPECT_FALSE(no_host->has_host());
  EXPECT_EQ(no_host->host_with_port(), "");
}

// Each input must make parse return no value. The inputs are: no scheme, an empty or spaced host,
// an unclosed IPv6 bracket, five IPv4 parts, and 256 in a part before the last. They go on with a
// port of 65536 or with a letter in it, credentials with no host, a number above 32 bits, and an
// empty punycode label. They end with a host that decodes to NUL, and a scheme-relative reference
// with nothing to resolve against.
TEST(UrlParse, FailsWhereTheStandardFails) {
  const char* cases[] = {
      "",
      "talvo.app/home",
      "https://",
      "https://a b/",
      "http://[::1/",
      "http://1.2.3.4.5/",
      "http://256.0.0.1.",
      "http://h:65536/",
      "http://h:8o/",
      "https://user@/",
      "http://0x100000000/",
      "https://xn--/",
      "https://a%00b/",
      "//relative-without-base",
  };
  for (const char* input : cases) {
    EXPECT_FALSE(Url::parse(input).has_value()) << input;
  }
}

// join resolves a reference against base. Extra ".." segments stop at the root, and "" keeps the
// query and drops only the fragment. Backslashes count as slashes for https. "https:z", with the
// base's own special scheme, is a relative path, while "http:z", with another scheme, reads z as
// the host.
TEST(UrlJoin, ResolvesReferencesAgainstABase) {
  const auto base = Url::parse("https://talvo.app/a/b/c?q#f");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      {"/home", "https://talvo.app/home"},
      {"d", "https://talvo.app/a/b/d"},
      {"../d", "https://talvo.app/a/d"},
      {"../../../../d", "https://talvo.app/d"},
      {"./", "https://talvo.app/a/b/"},
      {"?x=1", "https://talvo.app/a/b/c?x=1"},
      {"#g", "https://talvo.app/a/b/c?q#g"},
      {"", "https://talvo.app/a/b/c?q"},
      {"//other.example/x", "https://other.example/x"},
      {"\\\\other.example\\x", "https://other.example/x"},
      {"https:z", "https://talvo.app/a/b/z"},
      {"http:z", "http://z/"},
      {"mailto:x", "mailto:x"},
  };
  for (const auto& [ref, want] : cases) {
    const auto url = base->join(ref);
    ASSERT_TRUE(url.has_value()) << ref;
    EXPECT_EQ(url->href(), want) << ref;
  }
  // The two-argument parse takes the base as text; when the base itself fails to parse, so does
  // the whole call.
  EXPECT_EQ(Url::parse("/signin", "https://talvo.app")->href(), "https://talvo.app/signin");
  EXPECT_FALSE(Url::parse("/signin", "not a url").has_value());
  // Against a base with an opaque path only a fragment-only reference resolves; a relative path
  // has nothing to attach to.
  const auto opaque = Url::parse("about:blank");
  EXPECT_FALSE(opaque->join("x").has_value());
  EXPECT_EQ(opaque->join("#top")->href(), "about:blank#top");
}

// A tuple origin is the scheme, the host and any non-default port, without credentials or path. A
// blob: URL over https takes its inner URL's origin. The rows give "null" for blob: over ftp, over
// data or over unparseable text, and for file, about, data and non-special schemes.
TEST(UrlOrigin, SerializesTupleOriginsAndNullForOpaqueOnes) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://talvo.app/home", "https://talvo.app"},
      {"https://Talvo.app:443/", "https://talvo.app"},
      {"http://user:pw@talvo.app:8080/x", "http://talvo.app:8080"},
      {"wss://[::1]:9/", "wss://[::1]:9"},
      {"ftp://h:21/", "ftp://h"},
      {"blob:https://talvo.app:444/uuid", "https://talvo.app:444"},
      {"blob:ftp://h/x", "null"},
      {"blob:data:text/plain,x", "null"},
      {"blob:not-a-url", "null"},
      {"file:///etc/passwd", "null"},
      {"about:blank", "null"},
      {"data:text/html,x", "null"},
      {"web+talvo://h/", "null"},
  };
  for (const auto& [input, want] : cases) {
    const auto url = Url::parse(input);
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(url->origin(), want) << input;
  }
}

// query_pairs splits on '&' and '=' and turns '+' into a space before percent-decoding, so %2B
// stays '+'. It skips the empty piece between "&&", gives a name without '=' an empty value and
// keeps duplicate names in order. It stops at the fragment, and a URL with no query gives an empty
// list.
TEST(UrlQuery, ReadsPairsInOrderDecoded) {
  const auto url = Url::parse("https://talvo.app/cb?code=a%2Bb&next=%2Fhome+page&&flag&code=2&=v#x=y");
  ASSERT_TRUE(url);
  const QueryPairs want = {{"code", "a+b"}, {"next", "/home page"}, {"flag", ""}, {"code", "2"}, {"", "v"}};
  EXPECT_EQ(url->query_pairs(), want);
  EXPECT_TRUE(Url::parse("https://talvo.app/")->query_pairs().empty());
}

// append_query_pairs form-encodes the new pairs, joins them to any existing query with '&' and
// keeps the fragment after them. The existing query is written anew too, so "x=%20y&z" comes back
// as "x=+y&z=". An empty query given ("","") becomes "?=", and a URL with an opaque path still
// gets a query.
TEST(UrlQuery, AppendsPairsKeepingTheFragment) {
  struct Case {
    const char* input;
    QueryPairs pairs;
    const char* href;
  };
  const Case cases[] = {
      {"https://talvo.app/p#frag", {{"a b", "&=+"}}, "https://talvo.app/p?a+b=%26%3D%2B#frag"},
      {"https://talvo.app/p?x=%20y&z#f", {{"k", "\xC3\xA9"}}, "https://talvo.app/p?x=+y&z=&k=%C3%A9#f"},
      {"https://talvo.app/p?", {{"", ""}}, "https://talvo.app/p?="},
      {"about:blank", {{"a", "1"}, {"b", "2"}}, "about:blank?a=1&b=2"},
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url);
    url->append_query_pairs(c.pairs);
    EXPECT_EQ(url->href(), c.href) << c.input;
    // The result is what parsing its own text gives, offsets included.
    const auto again = Url::parse(url->href());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->query(), url->query());
    EXPECT_EQ(again->fragment(), url->fragment());
    EXPECT_EQ(again->pathname(), url->pathname());
  }
}

// The form set leaves alphanumerics and "*-._" as they are and writes a space as '+'. Everything
// else is percent-encoded byte by byte, so '~' becomes %7E and the euro sign's three UTF-8 bytes
// become three escapes. No pairs give "".
TEST(FormUrlencoded, SerializesWithTheFormSet) {
  EXPECT_EQ(talvo::net::form_urlencoded_serialize({{"a*-._", "~!'()"}, {"sp ace", "\xE2\x82\xAC"}}),
            "a*-._=%7E%21%27%28%29&sp+ace=%E2%82%AC");
  EXPECT_EQ(talvo::net::form_urlencoded_serialize({}), "");
  // Text that is not UTF-8 is written as U+FFFD, as a browser's scalar-value
  // strings would carry it.
  EXPECT_EQ(talvo::net::form_urlencoded_serialize({{"\xFF", "\xC3"}}), "%EF%BF%BD=%EF%BF%BD");
}

// Percent-decoding comes first, then each invalid UTF-8 sequence becomes U+FFFD (EF BF BD). The
// lone FF is one error, and E0 80 is two, because 80 cannot follow E0.
TEST(FormUrlencoded, RepairsInvalidUtf8AfterDecoding) {
  const QueryPairs want = {{"a\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"}};
  EXPECT_EQ(talvo::net::form_urlencoded_parse("a%FF=%E0%80"), want);
}

// Passing true as the second argument makes "a_b" and a 70-letter label fail, though both pass
// without it; 70 is over the 63 octets a DNS label may hold. Without it, an invalid punycode
// label, a name that maps to empty, a '%' and invalid UTF-8 still fail.
TEST(DomainToAscii, AppliesUts46WithTheUrlStandardsOptions) {
  EXPECT_EQ(talvo::net::domain_to_ascii("B\xC3\xBC"
                                        "cher.Example"),
            "xn--bcher-kva.example");
  EXPECT_EQ(talvo::net::domain_to_ascii("fa\xC3\x9F.de"), "xn--fa-hia.de");  // non-transitional
  EXPECT_EQ(talvo::net::domain_to_ascii("a_b.-x-"), "a_b.-x-");              // no STD3, no hyphen checks
  EXPECT_EQ(talvo::net::domain_to_ascii(std::string(70, 'a') + ".com"), std::string(70, 'a') + ".com");
  EXPECT_FALSE(talvo::net::domain_to_ascii("a_b", true));
  EXPECT_FALSE(talvo::net::domain_to_ascii(std::string(70, 'a') + ".com", true));
  EXPECT_FALSE(talvo::net::domain_to_ascii("xn--a.com"));
  EXPECT_FALSE(talvo::net::domain_to_ascii("\xC2\xAD"));  // maps to nothing
  EXPECT_FALSE(talvo::net::domain_to_ascii("a%b"));
  EXPECT_FALSE(talvo::net::domain_to_ascii("\xFF"));
}

// Each maximal invalid sequence becomes one U+FFFD, written as %EF%BF%BD. ED A0 80 would encode a
// surrogate, so all three bytes are errors. In the last row the newline splits E0 from A0 80,
// giving three errors instead of one valid character.
TEST(UrlRobustness, InvalidUtf8BecomesReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/\xFF", "https://h/%EF%BF%BD"},
      {"https://h/\xE0\x80", "https://h/%EF%BF%BD%EF%BF%BD"},               // E0 80 is two errors
      {"https://h/\xF0\x9F\x98", "https://h/%EF%BF%BD"},                    // truncated: one error
      {"https://h/\xED\xA0\x80", "https://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // a surrogate
      {"https://h/?\xC0\xAF#\x80", "https://h/?%EF%BF%BD%EF%BF%BD#%EF%BF%BD"},
      {"foo:\xFE", "foo:%EF%BF%BD"},
      {"https://h/\xE0\n\xA0\x80", "https://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // decoded before newlines go
  };
  for (const auto& [input, href] : cases) {
    const auto url = Url::parse(input);
    ASSERT_TRUE(url.has_value()) << href;
    EXPECT_EQ(url->href(), href);
  }
  // Invalid UTF-8 in a host, raw or percent-encoded, fails the parse instead of being replaced.
  EXPECT_FALSE(Url::parse("https://\xFF/"));
  EXPECT_FALSE(Url::parse("https://%FF/"));
}

TEST(UrlRobustness, NulBytesAreEncodedOrRejected) {
  using namespace std::string_literals;
  // The s suffix builds a std::string, so the embedded NULs stay in the input; a plain literal
  // would end at the first one. In the path, query and fragment each NUL becomes %00.
  EXPECT_EQ(Url::parse("https://h/a\0b?\0#\0x"s)->href(), "https://h/a%00b?%00#%00x");
  // A NUL in a host rejects the URL, for a special scheme and a non-special one alike.
  EXPECT_FALSE(Url::parse("https://h\0/"s));
  EXPECT_FALSE(Url::parse("foo://h\0/"s));
  // A lone NUL has no scheme, so it fails as well.
  EXPECT_FALSE(Url::parse("\0"s));
}

TEST(UrlRobustness, HugeInputsParseInLinearTime) {
  // A megabyte of slashes after the scheme is skipped, after the host each
  // is an empty segment.
  const std::string slashes(1 << 20, '/');
  // The special scheme lets any number of slashes stand before the host, so the megabyte collapses
  // to "//".
  EXPECT_EQ(Url::parse("https:" + slashes + "h")->href(), "https://h/");
  // After the host each slash is an empty segment, so the pathname has exactly one character per
  // slash.
  const auto many = Url::parse("https://h" + slashes);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->pathname().size(), slashes.size());
  const auto no_host = Url::parse("foo:/.//" + slashes);  // "/." keeps it a path, not a host
  ASSERT_TRUE(no_host);
  EXPECT_FALSE(no_host->has_host());
  // The "." segment is dropped, leaving "//" plus the megabyte as the path, 2^20+2 characters.
  // href still begins "foo:/.//", because the serializer puts "/." in front of a hostless path
  // that starts with an empty segment.
  EXPECT_EQ(no_host->pathname().size(), slashes.size() + 2);
  EXPECT_EQ(no_host->href().substr(0, 8), "foo:/.//");

  // Deep "../" cannot climb above the root.
  std::string deep = "https://h/a/b";
  // The 200000 ".." segments pop "b" and "a" and then change nothing at the root. The encoded
  // "%2e%2E" counts as ".." too, and "." is dropped, leaving "/end".
  for (int i = 0; i < 200000; ++i) deep += "/..";
  deep += "/%2e%2E/./end";
  EXPECT_EQ(Url::parse(deep)->href(), "https://h/end");

  std::string dots;
  // Each "x/../" adds a segment and removes it again, so 100000 of them resolve back to the root.
  for (int i = 0; i < 100000; ++i) dots += "x/../";
  EXPECT_EQ(Url::parse("https://h/").value().join(dots)->href(), "https://h/");

  // With only '@' signs the host after the last one is empty, and the parse fails. Adding "h"
  // makes the other 2^18-1 signs the username, each encoded as %40: 262143 * 3 = 786429 bytes.
  const std::string at_signs(1 << 18, '@');
  EXPECT_FALSE(Url::parse("https://" + at_signs));
  EXPECT_EQ(Url::parse("https://" + at_signs + "h")->username().size(), ((1u << 18) - 1) * 3);

  // A host of 2^18 dots, and one of 50000 "ü." labels, must each parse.
  const std::string dotted_host(1 << 18, '.');
  EXPECT_TRUE(Url::parse("https://" + dotted_host + "/"));
  std::string labels;
  for (int i = 0; i < 50000; ++i) labels += "\xC3\xBC.";
  EXPECT_TRUE(Url::parse("https://" + labels + "com/"));
}

// These inputs have paths that start with empty segments, backslashes, drive letters or encoded
// dots. Each must serialize to text that parses to the same href, and to the same pathname, not
// only the same href.
TEST(UrlRobustness, SerializationParsesBackToItself) {
  const char* inputs[] = {
      "foo:/.//x",           "foo://h//a/../..//b", "web+x:/..//p?q#f", "file://C|/a",
      "https://h/%2e%2E/..", "sc:\\../x",           "http://[::]/",     "nonspecial:/a/..//",
  };
  for (const char* input : inputs) {
    const auto url = Url::parse(input);
    ASSERT_TRUE(url) << input;
    const auto again = Url::parse(url->href());
    ASSERT_TRUE(again) << url->href();
    EXPECT_EQ(again->href(), url->href()) << input;
    EXPECT_EQ(again->pathname(), url->pathname()) << input;
  }
}

}  // namespace
