// URLs as the WHATWG URL Standard defines them: parsing with or without a
// base, serialization, hosts (domains through UTS 46, IPv4, IPv6, opaque),
// origins, and the application/x-www-form-urlencoded reader and writer.
// Every input, however malformed, gives a URL or a parse failure.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo::net {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class Url {
 public:
  // Parses `input` against `base` (none: an absolute URL is required).
  // Returns nullopt on failure, as the standard's "failure".
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
  static std::optional<Url> parse(std::string_view input, std::string_view base);

  // Resolves a reference against this URL (parse with this URL as base).
  std::optional<Url> join(std::string_view reference) const { return parse(reference, this); }

  // The full serialization (the "href"), fragment included.
  const std::string& href() const { return href_; }
  // Scheme without ":"; always lower case.
  std::string_view scheme() const;
  std::string_view username() const;
  std::string_view password() const;
  bool has_host() const;
  // The serialized host without port: domain, dotted IPv4, "[v6]", or opaque
  // host; empty when there is none (or the host is the empty host).
  std::string_view host() const;
  // The port when the URL names one that is not its scheme's default.
  std::optional<uint16_t> port() const;
  // The serialized path ("/a/b", or the opaque path text).
  std::string_view pathname() const;
  bool has_opaque_path() const;
  // Query / fragment without their "?" / "#"; nullopt when null.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  // "?query" / "#fragment" as the URL API's search and hash getters give them
  // ("" when null or empty).
  std::string search() const;
  std::string hash() const;
  // "host[:port]" as the URL API's host getter gives it.
  std::string host_with_port() const;
  // ASCII serialization of the origin; "null" for an opaque origin.
  std::string origin() const;
  // The query read as application/x-www-form-urlencoded pairs (empty when none).
  QueryPairs query_pairs() const;
  // Appends pairs to the query through the form-urlencoded serializer, as
  // URLSearchParams.append followed by the URL's query update does.
  void append_query_pairs(const QueryPairs& pairs);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  Url() = default;
  friend class UrlParser;
  std::string href_;
  // Component offsets into href_ (see url.cpp).
  uint32_t scheme_end_ = 0;     // index of ':' after the scheme
  uint32_t username_end_ = 0;
  uint32_t host_start_ = 0;
  uint32_t host_end_ = 0;
  std::optional<uint16_t> port_;
  uint32_t path_start_ = 0;
  std::optional<uint32_t> query_start_;     // index of '?'
  std::optional<uint32_t> fragment_start_;  // index of '#'
  bool has_authority_ = false;
  bool opaque_path_ = false;
};

// application/x-www-form-urlencoded parser: split at '&', skip empty pieces,
// split at first '=', '+' to space, percent-decode, invalid UTF-8 -> U+FFFD.
QueryPairs form_urlencoded_parse(std::string_view input);
// application/x-www-form-urlencoded serializer (UTF-8), pairs joined by '&'.
std::string form_urlencoded_serialize(const QueryPairs& pairs);

// UTS 46 domain to ASCII as the URL Standard's host parser uses it
// (non-transitional, CheckBidi, CheckJoiners, no STD3 rules, no DNS length
// check); nullopt on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace talvo::net
