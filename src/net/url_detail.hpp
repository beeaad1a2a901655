// Internals of the URL parser shared by its translation units: the
// percent-encode sets and the host parser. Everything here works on UTF-8
// bytes and appends to a caller's string; nothing throws. The byte-level text
// helpers (ASCII classes, percent-decoding, UTF-8 repair) are base's.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace talvo::net::url_detail {

// Percent-encode sets as bit flags, one table entry per byte. Bytes >= 0x80
// are in every set (they are the UTF-8 of code points above U+007E).
enum EncodeSet : uint8_t {
  c0_set = 1,
  fragment_set = 2,
  query_set = 4,
  special_query_set = 8,
  path_set = 16,
  userinfo_set = 32,
  form_set = 64,
};

struct EncodeTable {
  uint8_t bits[256];
};

constexpr EncodeTable make_encode_table() {
  EncodeTable t{};
  auto add = [&t](std::string_view chars, uint8_t sets) {
    for (char c : chars) t.bits[static_cast<unsigned char>(c)] |= sets;
  };
  // The sets nest: C0 in fragment and query; query in special-query and in
  // path; path in userinfo; userinfo in form. Each byte lists every set it
  // is in.
  const auto all =
      static_cast<uint8_t>(c0_set | fragment_set | query_set | special_query_set | path_set | userinfo_set | form_set);
  for (int c = 0; c < 0x20; ++c) t.bits[c] |= all;
  for (int c = 0x7f; c < 0x100; ++c) t.bits[c] |= all;
  // fragment: C0 + space " < > `
  add(" \"<>", all & ~c0_set);
  add("`", fragment_set | path_set | userinfo_set | form_set);
  // query: C0 + space " # < >; special-query adds '.
  add("#", query_set | special_query_set | path_set | userinfo_set | form_set);
  add("'", special_query_set | form_set);
  // path: query + ? ` { }
  add("?{}", path_set | userinfo_set | form_set);
  // userinfo: path + / : ; = @ [ \ ] ^ |
  add("/:;=@[\\]^|", userinfo_set | form_set);
  // form (component + ! ' ( ) ~): component adds $ % & + ,
  add("$%&+,!()~", form_set);
  return t;
}

inline constexpr EncodeTable encode_table = make_encode_table();

constexpr bool in_set(unsigned char c, EncodeSet set) { return (encode_table.bits[c] & set) != 0; }

// Appends `c` as "%XX" (upper-case hex).
void append_percent_byte(std::string& out, unsigned char c);
// Appends `in`, percent-encoding every byte in `set`.
void append_encoded(std::string& out, std::string_view in, EncodeSet set);

// The host parser: appends the serialized host for `input` (never empty) to
// `out`. `special` selects domain/IPv4 processing; otherwise the host is
// opaque. Returns false on failure (out may then hold partial text).
bool parse_host(std::string_view input, bool special, std::string& out);

}  // namespace talvo::net::url_detail
