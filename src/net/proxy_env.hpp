// The proxy that the environment names for an address, read as command-line
// programs read it: <scheme>_proxy, else all_proxy, and the hosts no_proxy
// exempts; each variable in lower case or, failing that, upper case, an
// empty value counting as unset.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace talvo::net {

struct EnvironmentProxy {
  // False when no variable speaks for the address; the caller then asks
  // elsewhere (the desktop) or goes direct.
  bool applies = false;
  // The proxy URL as the variable gives it; nullopt: a direct connection.
  std::optional<std::string> proxy;
};

// The decision for a URL with this scheme ("http", "https") and host (as the
// URL parser serializes it: lower-case domain, dotted IPv4, "[v6]").
EnvironmentProxy environment_proxy(std::string_view scheme, std::string_view host);

// Whether a no_proxy list exempts the host. Entries are separated by commas
// or white space; "*" exempts every host; a name exempts itself and every
// name below it (a leading dot changes nothing); an IPv4 or IPv6 address,
// with an optional "/bits" prefix length, exempts the addresses it covers.
// Letters compare without regard to case.
bool no_proxy_exempts(std::string_view list, std::string_view host);

}  // namespace talvo::net
