// Semantic versions (major.minor.patch[-pre][+build]): a strict parser, the
// canonical text and precedence. The package version and every offered
// update are read through it, so a malformed text is an error, never a guess.
#pragma once
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace talvo::config {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  // Precedence order (build metadata ignored), as semver.org defines it.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace talvo::config
