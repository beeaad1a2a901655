// Semantic versions: a strict parser of major.minor.patch[-pre][+build], the
// text form, and precedence. The updater compares offered versions with the
// running one through this ordering, so a malformed text is an error, never
// a guess.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/semver.hpp"

namespace talvo::config {
namespace {

// Only ASCII '0' to '9', so a byte above 0x7F is never a digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The identifier alphabet is ASCII letters, digits and the hyphen; the dot is only ever a
// separator, split off before this test.
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// This is true for an empty view as well, which is why parse_number tests emptiness before calling
// it.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Every parse error quotes the whole input, not just the failing part, e.g. leading zero in major
// version number in version "01.2.3".
Error error_at(std::string_view what, std::string_view text) {
  return Error{std::string(what) + " in version \"" + std::string(text) + "\""};
}

// One of the three numeric parts: digits only, no leading zero, fits in 64 bits.
Result<uint64_t> parse_number(std::string_view part, std::string_view name, std::string_view text) {
  // The checks run in order, so each input gets the most specific message: "" is empty, "1a" has
  // an invalid character and "01" a leading zero, while "0" alone passes.
  if (part.empty()) return error_at("empty " + std::string(name) + " version number", text);
  if (!all_digits(part)) return error_at("invalid character in " + std::string(name) + " version number", text);
  if (part.size() > 1 && part[0] == '0') return error_at("leading zero in " + std::string(name) + " version number", text);
  uint64_t value = 0;
  // Only the 64-bit limit can still fail here: 18446744073709551615 parses, while one more gives
  // result_out_of_range and the exceeds-64-bits error.
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) {
    return error_at(std::string(name) + " version number exceeds 64 bits", text);
  }
  return value;
}

// Dot-separated identifiers of the pre-release or build part.
Result<std::vector<std::string>> parse_identifiers(std::string_view part, bool pre, std::string_view text) {
  const std::string_view name = pre ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  size_t start = 0;
  // This walks the dots one identifier at a time, so "rc.1" gives "rc" then "1". "rc..1", a
  // leading or trailing dot, or nothing after the '-' or '+' each yield an empty identifier and an
  // error.
  while (true) {
    const size_t dot = part.find('.', start);
    const std::string_view id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return error_at("empty " + std::string(name) + " identifier", text);
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return error_at("invalid character in " + std::string(name), text);
    }
    // Leading zeros are refused only in all-digit pre-release identifiers, which compare
    // numerically; "0a" and build metadata "001" pass.
    if (pre && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return error_at("leading zero in numeric pre-release identifier", text);
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers have no leading zeros, so the longer one is greater.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Sizes decide first, so "10" against "9" is greater by length alone; at equal length, character
  // order matches numeric order for digits.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Pre-release precedence: 1.0.0-alpha against 1.0.0 gives 0 <=> 1, which is less, and two empty
// lists are equal.
std::strong_ordering compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A version without pre-release identifiers ranks above one with them.
  if (a.empty() || b.empty()) return b.size() <=> a.size();
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Per position, two numeric identifiers compare as numbers and a numeric one ranks below any
    // alphanumeric one ("1" < "alpha"). Two alphanumeric ones compare by byte, so "Beta" <
    // "alpha".
    const bool an = all_digits(a[i]);
    const bool bn = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (an && bn) {
      c = compare_numeric(a[i], b[i]);
    } else if (an != bn) {
      c = an ? std::strong_ordering::less : std::strong_ordering::greater;  // numeric < alphanumeric
    } else {
      c = a[i].compare(b[i]) <=> 0;  // ASCII order
    }
    if (c != 0) return c;
  }
  // When all shared positions are equal, the longer list ranks higher, so alpha < alpha.1.
  return a.size() <=> b.size();
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  if (text.empty()) return Error{"empty string, expected a semantic version"};
  std::string_view rest = text;
  std::string_view build_part, pre_part;
  bool has_build = false, has_pre = false;
  // The input is split from the right: everything after the first '+' is build metadata, then
  // everything after the first '-' in what remains is pre-release. So "1.0.0-rc-1+b-2" gives pre
  // "rc-1" and build "b-2", and what is left must hold exactly two dots.
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    has_build = true;
    build_part = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
  }
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    has_pre = true;
    pre_part = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  const size_t dot1 = rest.find('.');
  if (dot1 == std::string_view::npos) return error_at("expected major.minor.patch", text);
  const size_t dot2 = rest.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return error_at("expected major.minor.patch", text);
  if (rest.find('.', dot2 + 1) != std::string_view::npos) return error_at("unexpected fourth version number", text);

  SemVer v;
  // The parts are checked left to right and the first failure is returned, so "01.x.3" reports the
  // major number.
  auto major = parse_number(rest.substr(0, dot1), "major", text);
  if (!major) return major.error();
  auto minor = parse_number(rest.substr(dot1 + 1, dot2 - dot1 - 1), "minor", text);
  if (!minor) return minor.error();
  auto patch = parse_number(rest.substr(dot2 + 1), "patch", text);
  if (!patch) return patch.error();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // has_pre, not an empty pre_part, decides: "1.0.0-" is refused as an empty identifier instead of
  // being read as 1.0.0.
  if (has_pre) {
    auto pre = parse_identifiers(pre_part, true, text);
    if (!pre) return pre.error();
    v.pre = std::move(*pre);
  }
  if (has_build) {
    auto build = parse_identifiers(build_part, false, text);
    if (!build) return build.error();
    v.build = std::move(*build);
  }
  return v;
}

// A parsed version prints back as exactly its input text, since the parser accepts no leading
// zeros or other alternative spellings.
std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  for (size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

// Build metadata plays no part, so 1.0.0+a and 1.0.0+b compare equal and == holds between them.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  return compare_pre(a.pre, b.pre);
}

}  // namespace talvo::config
