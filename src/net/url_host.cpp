// Host parsing for the URL parser: IPv6 and IPv4 addresses (every number
// form), opaque hosts, and domains through UTS 46 (ICU), plus the
// percent-encoding the parser shares.
#include <unicode/uidna.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "net/url.hpp"
#include "net/url_detail.hpp"

namespace talvo::net::url_detail {

// Writes the high nibble and then the low nibble as upper-case hex digits, so byte 0xE9 becomes
// "%E9".
void append_percent_byte(std::string& out, unsigned char c) {
  static constexpr char hex_digits[] = "0123456789ABCDEF";
  const char buf[3] = {'%', hex_digits[c >> 4], hex_digits[c & 15]};
  out.append(buf, 3);
}

// Copies each run of bytes outside `set` with one append and encodes the byte that ends it. For "a
// b" with fragment_set the output gains "a%20b". Bytes 0x80 and up are in every set, so UTF-8
// sequences are encoded byte by byte.
void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
  size_t run = 0;  // start of the pending run of bytes that need no encoding
  for (size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (in_set(c, set)) {
      out.append(in.data() + run, i - run);
      append_percent_byte(out, c);
      run = i + 1;
    }
  }
  // Appends the run after the last encoded byte, or all of `in` when nothing needed encoding.
  out.append(in.data() + run, in.size() - run);
}

namespace {

// Two lookup tables indexed by byte: the bytes no host may contain, and the larger set no domain
// may contain.
struct HostTable {
  bool forbidden_host[256];
  bool forbidden_domain[256];
};

constexpr HostTable make_host_table() {
  HostTable t{};
  // The explicit length of 17 keeps the leading NUL, which would otherwise end the literal at
  // once.
  for (unsigned char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) t.forbidden_host[c] = true;
  for (int c = 0; c < 256; ++c) {
    // Forbidden domain bytes are every forbidden host byte plus all C0 controls, '%' and DEL.
    t.forbidden_domain[c] = t.forbidden_host[c] || c <= 0x1F || c == '%' || c == 0x7F;
  }
  return t;
}

constexpr HostTable host_table = make_host_table();

bool is_forbidden_host_byte(unsigned char c) { return host_table.forbidden_host[c]; }
bool is_forbidden_domain_byte(unsigned char c) { return host_table.forbidden_domain[c]; }

// ---- IPv4 ----

// The IPv4 number parser: decimal, 0-prefixed octal or 0x-prefixed hex.
// Values saturate just above 2^40 so any overflow still reads as too large.
bool parse_ipv4_number(std::string_view s, uint64_t& value) {
  // An empty part, such as the one between two dots, is not a number. "0x" alone reads as hex
  // zero, because the prefix is removed before the digit loop.
  if (s.empty()) return false;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t v = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned d;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return false;
      d = static_cast<unsigned>(hex_value(c));
    } else {
      if (!is_ascii_digit(c)) return false;
      d = c - '0';
      if (d >= radix) return false;
    }
    // Once v reaches 2^40, further digits are dropped. The value therefore stays far below
    // uint64_t overflow but above 2^32, which parse_ipv4 rejects.
    if (v < (uint64_t{1} << 40)) v = v * radix + d;
  }
  value = v;
  return true;
}

// True when the last label (ignoring one trailing dot) is all digits or parses
// as an IPv4 number: such a host must be an IPv4 address or nothing.
bool ends_in_a_number(std::string_view s) {
  // One trailing dot is ignored, but "." alone is not a number.
  if (!s.empty() && s.back() == '.') {
    if (s.size() == 1) return false;
    s.remove_suffix(1);
  }
  const size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
  // All-digit labels count even when the number is too large, so parse_ipv4 rejects such a host
  // instead of it passing as a domain.
  if (digits) return true;
  uint64_t ignored;
  // Catches hex and octal forms such as "0x1f", which are not all digits.
  return parse_ipv4_number(last, ignored);
}

bool parse_ipv4(std::string_view s, uint32_t& address) {
  if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
  std::array<uint64_t, 4> numbers{};
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fifth part fails before it is parsed, so at most four numbers are stored.
    if (count == 4) return false;
    if (!parse_ipv4_number(part, numbers[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return false;
  }
  const uint64_t last = numbers[count - 1];
  // The last number fills every byte the earlier parts leave free. With one part it may reach 2^32
  // - 1, with four parts only 255, and for "192.168.1" it must stay below 2^16.
  if (last >= (uint64_t{1} << (8 * (5 - count)))) return false;
  uint64_t ipv4 = last;
  // Earlier parts take the high bytes in order: "0x7f.1" gives (127 << 24) + 1, serialized as
  // 127.0.0.1.
  for (size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  address = static_cast<uint32_t>(ipv4);
  return true;
}

// Digits come out least significant first and are emitted in reverse. Twelve bytes hold any 32-bit
// unsigned value.
void append_decimal(std::string& out, unsigned v) {
  char buf[12];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

void serialize_ipv4(std::string& out, uint32_t a) {
  for (int i = 3; i >= 0; --i) {
    append_decimal(out, (a >> (8 * i)) & 0xFF);
    if (i != 0) out += '.';
  }
}

// ---- IPv6 ----

bool parse_ipv6(std::string_view in, std::array<uint16_t, 8>& address) {
  address.fill(0);
  size_t piece = 0;
  // compress is the piece index where "::" stood, or -1 when there is none.
  int compress = -1;
  size_t p = 0;
  const size_t n = in.size();
  auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  // A leading colon is allowed only as "::". It takes piece 0 and puts the compression point at
  // piece 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    ++piece;
    compress = static_cast<int>(piece);
  }
  while (at(p) != -1) {
    if (piece == 8) return false;
    // The colon that ends a piece was already consumed, so a colon here marks "::". A second "::"
    // fails.
    if (at(p) == ':') {
      if (compress != -1) return false;
      ++p;
      ++piece;
      compress = static_cast<int>(piece);
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // A piece holds up to four hex digits. A fifth digit is neither '.', ':' nor the end, so it
    // fails below.
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      // A dot means the digits just read begin a dotted IPv4 tail, so the pointer goes back to
      // reread them as decimal.
      p -= length;
      // The tail fills two pieces, so it must start at piece 6 or earlier.
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return false;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return false;
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return false;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return false;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        // Each pair of decimal numbers fills one 16-bit piece, high byte first.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Pieces written after the compression point move to the end. For "1::2": piece 0 is 1, compress
  // is 2, and 2 lands in piece 2, leaving piece at 3. One swap then moves it to piece 7, giving
  // 1:0:0:0:0:0:0:2.
  if (compress != -1) {
    size_t swaps = piece - static_cast<size_t>(compress);
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[static_cast<size_t>(compress) + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return false;
  }
  return true;
}

void serialize_ipv6(std::string& out, const std::array<uint16_t, 8>& a) {
  // Compress the first longest run of two or more zero pieces.
  int compress = -1;
  // best starts at 1, so only runs of two or more zeros are compressed, and the strict comparison
  // keeps the first of equal runs. For 1,0,0,2,0,0,0,3 the run at index 4 wins, giving
  // "1:0:0:2::3".
  int best = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char hex_digits[] = "0123456789abcdef";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    const uint16_t v = a[static_cast<size_t>(i)];
    if (ignore0 && v == 0) continue;
    ignore0 = false;
    // The previous piece already wrote its ':', so one more forms "::"; at index 0 both colons are
    // written. The zero pieces of the run are then skipped.
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15u;
      // Leading zero nibbles are dropped, but a zero piece still prints "0".
      if (d != 0 || started || shift == 0) {
        out += hex_digits[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
}

// ---- Domains ----

const UIDNA* uts46(bool strict) {
  // ICU's UTS 46 objects are immutable once made and safe to share.
  static const UIDNA* const lenient = [] {
    UErrorCode err = U_ZERO_ERROR;
    // Each object is opened once, on first use. A failed open leaves nullptr, which uts46_to_ascii
    // reports as a failure.
    UIDNA* u = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &err);
    return U_SUCCESS(err) ? u : nullptr;
  }();
  // The strict object adds STD3 rules, which limit labels to letters, digits and hyphens.
  static const UIDNA* const strict_one = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_USE_STD3_RULES, &err);
    return U_SUCCESS(err) ? u : nullptr;
  }();
  return strict ? strict_one : lenient;
}

// True when no dot-separated label starts with "xn--" (any case): then an
// ASCII domain needs only lower-casing.
bool has_no_punycode_label(std::string_view s) {
  size_t start = 0;
  for (;;) {
    // OR with 0x20 lower-cases ASCII letters, so "XN--" also matches; the hyphens are compared
    // exactly.
    if (s.size() - start >= 4 && (s[start] | 0x20) == 'x' && (s[start + 1] | 0x20) == 'n' && s[start + 2] == '-' &&
        s[start + 3] == '-') {
      return false;
    }
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// UTS 46 ToASCII of `domain` (UTF-8) appended to `out`; false on failure.
// The checks the URL Standard turns off (hyphens always, DNS lengths unless
// strict) are turned off by ignoring the error bits ICU reports for them.
bool uts46_to_ascii(std::string_view domain, bool strict, std::string& out) {
  const UIDNA* idna = uts46(strict);
  // The size bound keeps the length within the int32_t that ICU takes.
  if (idna == nullptr || domain.size() > 0x7fffffff / 4) return false;
  uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (!strict) ignored |= UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  char stack[256];
  std::string heap;
  char* dest = stack;
  int32_t capacity = sizeof stack;
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode err = U_ZERO_ERROR;
    const int32_t len =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), dest, capacity, &info, &err);
    // The first try uses a 256-byte stack buffer. On overflow ICU returns the length it needs, and
    // the call runs once more into a heap buffer one byte larger.
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      heap.resize(static_cast<size_t>(len) + 1);
      dest = heap.data();
      capacity = static_cast<int32_t>(heap.size());
      continue;
    }
    // Any ICU error, or any reported error bit outside the ignored ones, fails the domain.
    if (U_FAILURE(err) || (info.errors & ~ignored) != 0) return false;
    out.append(dest, static_cast<size_t>(len));
    return true;
  }
  return false;
}

// Domain to ASCII appended to `out` (starting at out.size()); false on failure.
bool domain_to_ascii_into(std::string_view domain, bool strict, std::string& out) {
  const size_t start = out.size();
  unsigned char any = 0;
  for (char c : domain) any |= static_cast<unsigned char>(c);
  // The OR of all bytes is below 0x80 only when every byte is ASCII.
  if (!strict && any < 0x80 && has_no_punycode_label(domain)) {
    // ASCII without A-labels: UTS 46 would only lower-case it.
    out.resize(start + domain.size());
    char* dest = out.data() + start;
    for (size_t i = 0; i < domain.size(); ++i) {
      const auto c = static_cast<unsigned char>(domain[i]);
      if (is_forbidden_domain_byte(c)) return false;
      dest[i] = ascii_lower(c);
    }
    // An empty domain fails, as does a forbidden byte.
    return !domain.empty();
  }
  if (!uts46_to_ascii(domain, strict, out)) return false;
  // An empty ToASCII result fails even when ICU reports no error.
  if (out.size() == start) return false;
  // ICU's output is checked again against the forbidden domain bytes.
  for (size_t i = start; i < out.size(); ++i) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(out[i]))) return false;
  }
  return true;
}

// The result of the one-pass attempt: a finished host, a definite failure, or input that needs
// percent-decoding or UTS 46.
enum class FastDomain { done, failed, needs_full_processing };

// The common host in one pass: ASCII with nothing to decode and no A-label,
// for which UTS 46 only lower-cases. Anything else is left to the full path
// (and out is restored).
FastDomain fast_ascii_domain(std::string_view input, std::string& out) {
  const size_t start = out.size();
  out.resize(start + input.size());
  char* dest = out.data() + start;
  bool label_start = true;
  for (size_t i = 0; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    // Non-ASCII bytes, '%' and an "xn--" label start send the input to the full path. label_start
    // is true at the start and after each dot.
    if (c >= 0x80 || c == '%' ||
        (label_start && (c | 0x20) == 'x' && input.size() - i >= 4 && (input[i + 1] | 0x20) == 'n' &&
         input[i + 2] == '-' && input[i + 3] == '-')) {
      out.resize(start);
      return FastDomain::needs_full_processing;
    }
    // A forbidden byte fails the host at once, and out keeps the text written so far.
    if (is_forbidden_domain_byte(c)) return FastDomain::failed;
    dest[i] = ascii_lower(c);
    label_start = c == '.';
  }
  return input.empty() ? FastDomain::failed : FastDomain::done;
}

}  // namespace

// Brackets mean IPv6 for any scheme. Otherwise non-special schemes get opaque hosts, and only
// special schemes get domain processing and the IPv4 check.
bool parse_host(std::string_view input, bool special, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    // "[" alone, or a missing closing "]", fails. The brackets are stripped for parsing and
    // written back around the serialization.
    if (input.size() < 2 || input.back() != ']') return false;
    std::array<uint16_t, 8> address;
    if (!parse_ipv6(input.substr(1, input.size() - 2), address)) return false;
    out += '[';
    serialize_ipv6(out, address);
    out += ']';
    return true;
  }
  // An opaque host keeps its text: forbidden host bytes fail, and C0 controls and bytes 0x80 and
  // up are percent-encoded. '%' is not forbidden here, so existing escapes pass through unchanged.
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return false;
    }
    append_encoded(out, input, c0_set);
    return true;
  }
  // start marks where this host's text begins in out, so the IPv4 step reads and replaces only
  // that part.
  const size_t start = out.size();
  bool ok;
  const FastDomain fast = fast_ascii_domain(input, out);
  if (fast == FastDomain::failed) return false;
  if (fast == FastDomain::done) {
    ok = true;
  } else {
    std::string decoded;
    append_percent_decoded(decoded, input);
    // Decoded bytes that are not UTF-8 become U+FFFD, which UTS 46 rejects.
    if (!is_valid_utf8(decoded)) {
      std::string repaired;
      append_utf8_repaired(repaired, decoded);
      decoded.swap(repaired);
    }
    ok = domain_to_ascii_into(decoded, false, out);
  }
  if (!ok) return false;
  const std::string_view ascii(out.data() + start, out.size() - start);
  if (ends_in_a_number(ascii)) {
    uint32_t address;
    if (!parse_ipv4(ascii, address)) return false;
    out.resize(start);
    serialize_ipv4(out, address);
  }
  return true;
}

}  // namespace talvo::net::url_detail

namespace talvo::net {

// This entry point does no IPv4 check and passes be_strict through, whereas the host parser always
// uses the lenient rules.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  std::string out;
  // repaired lives at function scope so that domain, once it points at it, stays valid through the
  // conversion.
  std::string repaired;
  if (!is_valid_utf8(domain)) {
    append_utf8_repaired(repaired, domain);
    domain = repaired;
  }
  if (!url_detail::domain_to_ascii_into(domain, be_strict, out)) return std::nullopt;
  return out;
}

}  // namespace talvo::net
