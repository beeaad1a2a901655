/*
 * Answers, from environment variables alone, whether and through which proxy a request goes: a
 * no_proxy exemption yields a decided direct connection, otherwise the scheme's own variable and
 * then all_proxy give the proxy. Each call rereads the variables. no_proxy entries match as IP
 * ranges when the host parses as an address, and as domain suffixes otherwise.
 */
#include "net/proxy_env.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>

#include "base/text.hpp"

namespace talvo::net {
namespace {

// Returns the first non-empty value, so an empty lower-case variable falls through to its
// upper-case twin.
std::optional<std::string> env_either_case(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

std::string lowered(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) out.push_back(ascii_lower(static_cast<unsigned char>(c)));
  return out;
}

// An IP address as bytes: 4 for IPv4, 16 for IPv6; nullopt for a name.
struct Address {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
};

std::optional<Address> parse_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const std::string s(text);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.size = 4;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.size = 16;
    return a;
  }
  return std::nullopt;
}

// Whether `host` lies within the entry's address and prefix length. An
// entry that is no address (or has a prefix length out of range) covers
// nothing.
bool address_covers(std::string_view entry, const Address& host) {
  std::size_t bits = host.size * 8;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    std::string_view digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return false;
    bits = 0;
    for (char c : digits) {
      if (!is_ascii_digit(static_cast<unsigned char>(c))) return false;
      bits = bits * 10 + static_cast<std::size_t>(c - '0');
    }
    entry = entry.substr(0, slash);
  }
  auto net = parse_address(entry);
  if (!net || net->size != host.size || bits > host.size * 8) return false;
  std::size_t i = 0;
  for (; bits >= 8; bits -= 8, ++i)
    if (net->bytes[i] != host.bytes[i]) return false;
  if (bits == 0) return true;
  const unsigned mask = (0xFFu << (8 - bits)) & 0xFFu;
  return (net->bytes[i] & mask) == (host.bytes[i] & mask);
}

// Example: entry ".example.com" covers "example.com" and "a.example.com" but not "badexample.com",
// because a dot must precede the matched suffix.
bool name_covers(std::string_view entry, std::string_view host) {
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  return host.size() > entry.size() && host.substr(host.size() - entry.size()) == entry &&
         host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

bool no_proxy_exempts(std::string_view list, std::string_view host) {
  std::string name = lowered(host);
  // A trailing root dot is dropped so "host." matches entries written without it.
  if (!name.empty() && name.back() == '.') name.pop_back();
  const auto address = parse_address(name);
  std::size_t i = 0;
  while (i < list.size()) {
    const std::size_t end = list.find_first_of(", \t\r\n", i);
    const std::string entry = lowered(list.substr(i, end == std::string_view::npos ? end : end - i));
    i = end == std::string_view::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (address ? address_covers(entry, *address) : name_covers(entry, name)) return true;
  }
  return false;
}

EnvironmentProxy environment_proxy(std::string_view scheme, std::string_view host) {
  // no_proxy is checked before any proxy variable; its exemption returns applies with no proxy,
  // meaning go direct rather than ask another source.
  if (auto list = env_either_case("no_proxy", "NO_PROXY"); list && no_proxy_exempts(*list, host))
    return {true, std::nullopt};
  std::optional<std::string> proxy;
  if (scheme == "https")
    proxy = env_either_case("https_proxy", "HTTPS_PROXY");
  else if (scheme == "http")
    proxy = env_either_case("http_proxy", "HTTP_PROXY");
  if (!proxy) proxy = env_either_case("all_proxy", "ALL_PROXY");
  // Nothing set: applies stays false so the caller may consult another source.
  if (!proxy) return {};
  return {true, std::move(proxy)};
}

}  // namespace talvo::net
