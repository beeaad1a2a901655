// The update manifest: this build's platform keys, the RFC 3339 check of
// `pub_date`, the manifest's members and the version comparison, endpoint
// markers and the transport rule.
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "net/url.hpp"
#include "updater/manifest.hpp"

namespace talvo::updater {

// The operating-system part of the platform key, fixed for this build.
std::string_view updater_os_name() { return "linux"; }

// Chosen at compile time, so an unlisted processor stops the build rather than producing a key
// that no manifest could match.
std::string_view updater_arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
#error "unknown processor architecture for the updater's platform key"
#endif
}

std::string_view updater_bundle_kind() { return "app"; }

// Keys run from most to least specific, and parse_manifest takes the first one found. On x86_64
// this gives "linux-x86_64-app" and then "linux-x86_64".
std::vector<std::string> updater_platform_keys() {
  std::string base = std::string(updater_os_name()) + "-" + std::string(updater_arch_name());
  return {base + "-" + std::string(updater_bundle_kind()), base};
}

// ---- RFC 3339 ------------------------------------------------------------

namespace {

// A cursor that only moves forward over the text. Every skip in validate_rfc3339 follows a check
// that a character is present, so pos_ never passes the end.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  // Reads exactly n digits.
  std::optional<int> digits(int n) {
    // Because pos_ never exceeds the size, this subtraction cannot wrap. Too few characters left
    // fails without moving the cursor.
    if (s_.size() - pos_ < static_cast<size_t>(n)) return std::nullopt;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_ + static_cast<size_t>(i)];
      // A non-digit fails with pos_ unchanged, since the cursor is advanced only once all n
      // characters have been read.
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos_ += static_cast<size_t>(n);
    return v;
  }
  bool at_end() const { return pos_ == s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  void skip() { ++pos_; }
  // peek gives '\0' at the end, so the at_end test keeps expect('\0') from succeeding past the
  // last character.
  bool expect(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, which the month check establishes before this is called. For example,
  // (2024, 2) gives 29 and (2023, 2) gives 28.
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

Error date_error(std::string_view what) { return Error{std::string(what)}; }

}  // namespace

// Accepts YYYY-MM-DD, then 'T', 't' or a space, then HH:MM:SS, an optional fraction of at least
// one digit, and 'Z', 'z' or ±HH:MM, with nothing after. "2024-02-29T23:59:60.5+01:00" passes,
// while "2023-02-29T00:00:00Z" fails on the day.
Status validate_rfc3339(std::string_view text) {
  DateReader r(text);
  auto year = r.digits(4);
  if (!year) return date_error("invalid year: expected four digits");
  if (!r.expect('-')) return date_error("invalid date: expected '-' after the year");
  auto month = r.digits(2);
  if (!month || *month < 1 || *month > 12) return date_error("invalid month");
  if (!r.expect('-')) return date_error("invalid date: expected '-' after the month");
  auto day = r.digits(2);
  // The day is bounded by that month in that year, so 31 April and 29 February outside leap years
  // are refused.
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return date_error("invalid day of the month");
  char sep = r.peek();
  // at_end is tested because peek at the end gives '\0', which would otherwise reach the separator
  // test as an ordinary character.
  if (r.at_end() || (sep != 'T' && sep != 't' && sep != ' '))
    return date_error("invalid date-time: expected 'T' between the date and the time");
  r.skip();
  auto hour = r.digits(2);
  if (!hour || *hour > 23) return date_error("invalid hour");
  if (!r.expect(':')) return date_error("invalid time: expected ':' after the hour");
  auto minute = r.digits(2);
  if (!minute || *minute > 59) return date_error("invalid minute");
  if (!r.expect(':')) return date_error("invalid time: expected ':' after the minute");
  auto second = r.digits(2);
  // 60 is a leap second.
  if (!second || *second > 60) return date_error("invalid second");
  // The fraction may have any number of digits, but a bare '.' is refused.
  if (r.peek() == '.' && !r.at_end()) {
    r.skip();
    int n = 0;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      r.skip();
      ++n;
    }
    if (n == 0) return date_error("invalid fraction of a second: expected digits after '.'");
  }
  // The offset is required: a time without 'Z' or ±HH:MM is not accepted.
  if (r.at_end()) return date_error("premature end of input: missing time zone offset");
  char z = r.peek();
  if (z == 'Z' || z == 'z') {
    r.skip();
  } else if (z == '+' || z == '-') {
    r.skip();
    auto oh = r.digits(2);
    if (!oh || *oh > 23) return date_error("invalid time zone offset hour");
    if (!r.expect(':')) return date_error("invalid time zone offset: expected ':'");
    auto om = r.digits(2);
    if (!om || *om > 59) return date_error("invalid time zone offset minute");
  } else {
    return date_error("invalid time zone offset: expected 'Z', '+' or '-'");
  }
  // Anything after a complete offset, including whitespace, is an error.
  if (!r.at_end()) return date_error("trailing input after the date-time");
  return {};
}

// ---- Manifest ------------------------------------------------------------

namespace {

constexpr std::string_view url_missing = "the `url` field was not set on the updater response";
constexpr std::string_view signature_missing = "the `signature` field was not set on the updater response";

// Every structural error shares this prefix. The two missing-field messages at 333 and 334 are
// returned without it.
Error invalid_response(std::string_view what) { return Error{"invalid updater response: " + std::string(what)}; }

// An optional string member: absent or null is nullopt; another type is an error.
Result<std::optional<std::string>> optional_string(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // A JSON null is treated the same as a missing member.
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely on "lit" + string.
    std::string what = "`";
    what.append(key).append("` is not a string");
    return invalid_response(what);
  }
  return std::optional<std::string>(it->get<std::string>());
}

struct Entry {
  std::string url;
  std::string signature;
};

// Type errors in either member are reported before an absence, and a missing url before a missing
// signature. {"url": 5} gives "`url` is not a string", and {} gives url_missing.
Result<Entry> read_entry(const nlohmann::json& obj) {
  auto url = optional_string(obj, "url");
  if (!url) return url.error();
  auto sig = optional_string(obj, "signature");
  if (!sig) return sig.error();
  if (!*url) return Error{std::string(url_missing)};
  if (!*sig) return Error{std::string(signature_missing)};
  return Entry{std::move(**url), std::move(**sig)};
}

}  // namespace

// Gives an empty optional when the manifest is valid but not newer than `current`, an offer when
// it is newer, and an error when it is malformed.
Result<std::optional<UpdateOffer>> parse_manifest(std::string_view body, const config::SemVer& current,
                                                  const std::vector<std::string>& platform_keys) {
  // Parsed without exceptions: malformed input yields a discarded value instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return invalid_response("the body is not JSON");
  if (!doc.is_object()) return invalid_response("the body is not a JSON object");

  auto version_text = optional_string(doc, "version");
  if (!version_text) return version_text.error();
  if (!*version_text) return invalid_response("missing field `version`");
  auto version = config::SemVer::parse(**version_text);
  if (!version) return invalid_response("`version` is not a semantic version: " + version.error().message);

  auto notes = optional_string(doc, "notes");
  if (!notes) return notes.error();
  auto pub_date = optional_string(doc, "pub_date");
  if (!pub_date) return pub_date.error();
  if (*pub_date) {
    if (Status st = validate_rfc3339(**pub_date); !st)
      return Error{"invalid value for `pub_date`: " + st.error().message};
  }

  // The members are all read before the version decides, so a malformed
  // manifest is refused whatever version it names.
  const nlohmann::json* platforms = nullptr;
  std::optional<Entry> top;
  // A non-null `platforms` member selects the per-platform entries. The top-level url and
  // signature are then never read, and their absence is not an error.
  if (auto it = doc.find("platforms"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return invalid_response("`platforms` is not an object");
    platforms = &*it;
  } else {
    auto entry = read_entry(doc);
    if (!entry) return entry.error();
    top = std::move(*entry);
  }

  // An equal or older version is no update, even when no platform key would match.
  if (!(*version > current)) return std::optional<UpdateOffer>{};

  Entry chosen;
  if (platforms) {
    const nlohmann::json* found = nullptr;
    // The first key in platform_keys that is present wins. When both "linux-x86_64-app" and
    // "linux-x86_64" exist, the former is used.
    for (const auto& key : platform_keys) {
      if (auto it = platforms->find(key); it != platforms->end()) {
        found = &*it;
        break;
      }
    }
    if (!found) {
      std::string tried;
      for (const auto& key : platform_keys) {
        if (!tried.empty()) tried += ", ";
        tried += "\"" + key + "\"";
      }
      // Lists every key tried, in order, for example ["linux-x86_64-app", "linux-x86_64"].
      return Error{"None of the fallback platforms [" + tried + "] were found in the response `platforms` object"};
    }
    if (!found->is_object()) return invalid_response("a platform entry is not an object");
    auto entry = read_entry(*found);
    if (!entry) return entry.error();
    chosen = std::move(*entry);
  } else {
    // top is always set here, because the else branch at 397 ran whenever platforms stayed null.
    chosen = std::move(*top);
  }

  UpdateOffer offer;
  offer.semver = std::move(*version);
  // The version text comes from the parsed SemVer, not the manifest's own spelling.
  offer.version = offer.semver.to_string();
  offer.url = std::move(chosen.url);
  offer.signature = std::move(chosen.signature);
  offer.notes = std::move(*notes);
  offer.pub_date = std::move(*pub_date);
  return std::optional<UpdateOffer>(std::move(offer));
}

// ---- Endpoint markers and transport --------------------------------------

std::string replace_endpoint_markers(std::string_view endpoint, const config::SemVer& current) {
  std::string out(endpoint);
  const std::string version = current.to_string();
  const std::pair<std::string_view, std::string_view> markers[] = {
      {"current_version", version},
      {"target", updater_os_name()},
      {"arch", updater_arch_name()},
      {"bundle_type", updater_bundle_kind()},
  };
  for (const auto& [name, value] : markers) {
    out = replace_all(out, "{{" + std::string(name) + "}}", value);
    // Percent-encoded braces, in either case of hex digit.
    out = replace_all_ignoring_case(out, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return out;
}

// https is always allowed. Plain http is allowed only for a loopback host, and the host is
// compared as text, so only these three spellings qualify. Every other scheme is refused.
Status check_update_transport(std::string_view url) {
  auto parsed = net::Url::parse(url);
  if (!parsed) return Error{"not a valid URL: " + std::string(url)};
  if (parsed->scheme() == "https") return {};
  if (parsed->scheme() == "http") {
    std::string_view host = parsed->host();
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return {};
  }
  return Error{"updates are fetched over https only: " + std::string(url)};
}

}  // namespace talvo::updater
