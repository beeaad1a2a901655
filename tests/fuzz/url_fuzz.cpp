// Fuzzes the URL parser and the form-urlencoded reader/writer. Besides "no
// crash, no sanitizer report", it checks properties every result must have:
// the accessors tile the serialization, a serialization parses back to
// itself, and form pairs survive a write-then-read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/url.hpp"

namespace {

using talvo::net::Url;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "url_fuzz: %s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Rebuilds the serialization from the accessors; any offset slip shows.
std::string rebuild(const Url& u) {
  std::string s(u.scheme());
  s += ':';
  if (u.has_host()) {
    s += "//";
    if (!u.username().empty() || !u.password().empty()) {
      s += u.username();
      if (!u.password().empty()) {
        s += ':';
        s += u.password();
      }
      s += '@';
    }
    s += u.host_with_port();
  } else if (!u.has_opaque_path() && u.pathname().substr(0, 2) == "//") {
    s += "/.";
  }
  s += u.pathname();
  if (u.query()) {
    s += '?';
    s += *u.query();
  }
  if (u.fragment()) {
    s += '#';
    s += *u.fragment();
  }
  return s;
}

void check(const Url& u) {
  if (rebuild(u) != u.href()) fail("accessors do not tile href", u.href());
  const std::optional<Url> again = Url::parse(u.href());
  if (!again) fail("serialization does not parse", u.href());
  if (again->href() != u.href()) fail("serialization parses to another URL", u.href());
  if (again->origin() != u.origin()) fail("origin changes on reparse", u.href());
  (void)u.query_pairs();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Alone, and against fixed bases of each kind.
  static const std::optional<Url> bases[] = {
      Url::parse("https://user:pw@talvo.app:8443/a/b/c?q#f"),
      Url::parse("file:///C:/dir/file"),
      Url::parse("web+x://h/p/q"),
      Url::parse("web+x:/p/q"),
      Url::parse("about:blank"),
  };
  if (const auto url = Url::parse(text)) check(*url);
  for (const auto& base : bases) {
    if (const auto url = Url::parse(text, &*base)) check(*url);
  }

  // "input\nbase": both halves come from the fuzzer.
  const size_t nl = text.find('\n');
  if (nl != std::string_view::npos) {
    if (const auto base = Url::parse(text.substr(nl + 1))) {
      check(*base);
      if (const auto url = Url::parse(text.substr(0, nl), &*base)) check(*url);
    }
  }

  // Form decoding: what is read, written and read again is unchanged.
  const talvo::net::QueryPairs pairs = talvo::net::form_urlencoded_parse(text);
  const std::string written = talvo::net::form_urlencoded_serialize(pairs);
  if (talvo::net::form_urlencoded_parse(written) != pairs) fail("form pairs change on round trip", text);
  if (auto url = Url::parse("https://talvo.app/p?k=v#f"); url && !pairs.empty()) {
    url->append_query_pairs(pairs);
    check(*url);
  }

  (void)talvo::net::domain_to_ascii(text);
  return 0;
}
