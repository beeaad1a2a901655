// The URL parser and serializer. Parsing writes the serialization straight
// into one string (href_) and records where each component starts, so a
// parse costs one allocation in the common case and the accessors are views.
//
// Layout of href_ (offsets in url.hpp):
//   scheme ":" ["//" [username [":" password] "@"] host [":" port]] ["/."] path ["?" query] ["#" fragment]
// scheme_end_ is the ':'; with an authority, username starts at
// scheme_end_ + 3 and ends at username_end_; a password follows a ':' at
// username_end_ and ends before the '@' at host_start_ - 1. The port text
// runs from host_end_ to path_start_. Without a host, username_end_,
// host_start_ and host_end_ all equal scheme_end_ + 1, and path_start_ skips
// the "/." that keeps a path starting with "//" from reading as a host.
#include "net/url.hpp"

#include <cstring>
#include <limits>

#include "net/url_detail.hpp"

namespace talvo::net {

using namespace url_detail;

namespace {

// Only these six schemes are special; every other scheme follows the non-special rules: opaque
// paths, no backslash separators, empty hosts allowed.
enum class SchemeType : uint8_t { other, http, https, ws, wss, ftp, file };

// Switching on length first means each input costs at most two string comparisons.
SchemeType classify(std::string_view s) {
  switch (s.size()) {
    case 2:
      if (s == "ws") return SchemeType::ws;
      break;
    case 3:
      if (s == "wss") return SchemeType::wss;
      if (s == "ftp") return SchemeType::ftp;
      break;
    case 4:
      if (s == "http") return SchemeType::http;
      if (s == "file") return SchemeType::file;
      break;
    case 5:
      if (s == "https") return SchemeType::https;
      break;
    default:
      break;
  }
  return SchemeType::other;
}

// file and unknown schemes get -1, a value no parsed port can equal, so an explicit port is always
// kept for them.
int default_port(SchemeType t) {
  switch (t) {
    case SchemeType::http:
    case SchemeType::ws:
      return 80;
    case SchemeType::https:
    case SchemeType::wss:
      return 443;
    case SchemeType::ftp:
      return 21;
    default:
      return -1;
  }
}

constexpr int end_of_input = -1;

bool is_scheme_char(unsigned char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// Accepts "C:" and the legacy "C|" form; the normalized test below accepts only the colon.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// True for "C:" alone or followed by a slash, backslash, query or fragment; "C:x" is not a drive
// letter start.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The dot may be percent-encoded with either case of hex: ".", "%2e" and "%2E" all count.
bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

// Length picks the combination: 4 covers ".%2e" and "%2e.", 6 covers "%2e%2e".
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return (s[0] == '.' && is_single_dot(s.substr(1))) || (s[3] == '.' && is_single_dot(s.substr(0, 3)));
    case 6:
      return is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
    default:
      return false;
  }
}

// What a byte means inside a path segment, looked up once per byte.
enum PathByte : uint8_t { encode_byte = 1, ends_segment = 2, backslash = 4 };
struct PathTable {
  uint8_t kind[256];
};

// Bytes of path_set are flagged for encoding; then '/', '?', '#' and backslash are overwritten
// with their own kinds, so they are never encoded here. Backslash stays separate because only
// special schemes treat it as a separator.
constexpr PathTable make_path_table() {
  PathTable t{};
  for (int c = 0; c < 256; ++c) t.kind[c] = in_set(static_cast<unsigned char>(c), path_set) ? encode_byte : 0;
  t.kind[static_cast<unsigned char>('/')] = ends_segment;
  t.kind[static_cast<unsigned char>('?')] = ends_segment;
  t.kind[static_cast<unsigned char>('#')] = ends_segment;
  t.kind[static_cast<unsigned char>('\\')] = backslash;
  return t;
}
constexpr PathTable path_bytes = make_path_table();

// Finds whether `s` has bytes >= 0x80 or tabs/newlines, eight bytes at a
// time: most URLs have neither and skip all repair work.
void scan_input(std::string_view s, bool& ascii, bool& clean) {
  constexpr uint64_t high_bits = 0x8080808080808080ull;
  constexpr uint64_t space_bytes = 0x2020202020202020ull;
  auto check_byte = [&](unsigned char c) {
    ascii = ascii && c < 0x80;
    clean = clean && c != '\t' && c != '\n' && c != '\r';
  };
  size_t i = 0;
  // A word that raises no flag is skipped whole; a flagged word is rechecked byte by byte, so only
  // check_byte decides the two results.
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Flags every byte >= 0x80 and (at least) every byte < 0x20.
    if (((w & high_bits) | ((w - space_bytes) & ~w & high_bits)) == 0) continue;
    for (size_t j = i; j < i + 8; ++j) check_byte(static_cast<unsigned char>(s[j]));
  }
  for (; i < s.size(); ++i) check_byte(static_cast<unsigned char>(s[i]));
}

// What a byte means while looking for the end of an authority.
enum AuthorityByte : uint8_t { ends_authority = 1, ends_special_authority = 2, at_sign = 4 };
struct AuthorityTable {
  uint8_t kind[256];
};

// Only five bytes have a kind; all others are zero, so the authority scan passes them with one
// lookup.
constexpr AuthorityTable make_authority_table() {
  AuthorityTable t{};
  t.kind[static_cast<unsigned char>('/')] = ends_authority;
  t.kind[static_cast<unsigned char>('?')] = ends_authority;
  t.kind[static_cast<unsigned char>('#')] = ends_authority;
  t.kind[static_cast<unsigned char>('\\')] = ends_special_authority;
  t.kind[static_cast<unsigned char>('@')] = at_sign;
  return t;
}
constexpr AuthorityTable authority_bytes = make_authority_table();

// Inputs past this size are refused so that every offset fits in 32 bits even
// after the worst expansion (an invalid byte becomes "%EF%BF%BD").
constexpr size_t max_input = std::numeric_limits<uint32_t>::max() / 10;

}  // namespace

class UrlParser {
 public:
  static std::optional<Url> parse(std::string_view input, const Url* base) {
    // Refusing oversized input up front is what lets every offset in Url be stored as uint32_t.
    if (input.size() > max_input) return std::nullopt;
    // Trim C0 controls and spaces, drop tabs and newlines, and repair
    // invalid UTF-8. Only inputs that need it are copied.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    // The fast scan decides whether a copy is needed; with tabs, newlines or invalid UTF-8
    // present, scratch receives the repaired text minus those three bytes and the parse reads from
    // it instead.
    bool ascii = true;
    bool clean = true;
    scan_input(input, ascii, clean);
    std::string scratch;
    if (!clean || (!ascii && !is_valid_utf8(input))) {
      std::string repaired;
      append_utf8_repaired(repaired, input);
      scratch.reserve(repaired.size());
      for (char c : repaired) {
        if (c != '\t' && c != '\n' && c != '\r') scratch += c;
      }
      input = scratch;
    }
    // scratch must outlive the parser, since s_ may view it.
    UrlParser parser(input, base);
    if (!parser.run()) return std::nullopt;
    return std::move(parser.url_);
  }

 private:
  // out_ is bound to url_.href_, which is declared earlier and so already constructed. The reserve
  // covers the input, a copied base and a few extra bytes, so growth is rare.
  UrlParser(std::string_view s, const Url* base) : s_(s), base_(base), out_(url_.href_) {
    out_.reserve(s.size() + (base != nullptr ? base->href_.size() : 0) + 8);
  }

  // Returns end_of_input (-1) past the end, so callers compare against characters without a
  // separate bounds check.
  int c() const { return p_ < s_.size() ? static_cast<unsigned char>(s_[p_]) : end_of_input; }
  bool special() const { return type_ != SchemeType::other; }
  bool is_slash(int ch) const { return ch == '/' || (special() && ch == '\\'); }
  uint32_t pos() const { return static_cast<uint32_t>(out_.size()); }

  bool run() {
    // A scheme is a letter followed by letters, digits, '+', '-' or '.', and counts only when a
    // ':' ends it; "a/b:c" and "1x:y" fall to the scheme-less path.
    if (!s_.empty() && is_ascii_alpha(static_cast<unsigned char>(s_[0]))) {
      size_t i = 1;
      while (i < s_.size() && is_scheme_char(static_cast<unsigned char>(s_[i]))) ++i;
      if (i < s_.size() && s_[i] == ':') return scheme_state(i);
    }
    return no_scheme_state();
  }

  bool scheme_state(size_t colon) {
    // The scheme is written lower-cased straight into out_, and classify reads it from there, so
    // "HTTP:" is treated as http.
    out_.resize(colon);
    for (size_t i = 0; i < colon; ++i) out_[i] = ascii_lower(static_cast<unsigned char>(s_[i]));
    url_.scheme_end_ = pos();
    out_ += ':';
    p_ = colon + 1;
    const std::string_view scheme(out_.data(), colon);
    type_ = classify(scheme);
    if (type_ == SchemeType::file) return file_state();
    if (special()) {
      // With a base of the same special scheme, "http:foo" resolves against the base as "foo"
      // would, unless "//" introduces a new authority.
      if (base_ != nullptr && base_->scheme() == scheme) {
        // Special relative or authority: "//" means a new authority.
        if (c() == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '/') {
          p_ += 2;
          skip_slashes();
          return authority_state();
        }
        return relative_state();
      }
      skip_slashes();
      return authority_state();
    }
    // Non-special schemes: "//" starts an authority, a single '/' an absolute path with no host,
    // anything else an opaque path.
    if (c() == '/') {
      ++p_;
      if (c() == '/') {
        ++p_;
        return authority_state();
      }
      set_no_host();
      return path_state();
    }
    return opaque_path_state();
  }

  void skip_slashes() {
    while (p_ < s_.size() && (s_[p_] == '/' || s_[p_] == '\\')) ++p_;
  }

  // All host offsets collapse onto the byte after ':', so host() reads an empty span and the
  // offsets stay ordered.
  void set_no_host() {
    url_.has_authority_ = false;
    url_.username_end_ = url_.host_start_ = url_.host_end_ = url_.scheme_end_ + 1;
    url_.path_start_ = pos();
  }

  // Without a base, input lacking a scheme fails. A base with an opaque path accepts only a
  // fragment: "#x" against "mailto:a?b#c" keeps "mailto:a?b" and adds "#x".
  bool no_scheme_state() {
    if (base_ == nullptr) return false;
    if (base_->opaque_path_) {
      if (c() != '#') return false;
      const uint32_t end = base_->fragment_start_.value_or(static_cast<uint32_t>(base_->href_.size()));
      out_.assign(base_->href_, 0, end);
      copy_offsets_from_base();
      url_.opaque_path_ = true;
      url_.query_start_ = base_->query_start_;
      ++p_;
      return fragment_state();
    }
    // A file base switches to the file rules so its host and drive letter can carry over.
    if (base_->scheme() == "file") return file_state();
    return relative_state();
  }

  void copy_offsets_from_base() {
    url_.scheme_end_ = base_->scheme_end_;
    url_.username_end_ = base_->username_end_;
    url_.host_start_ = base_->host_start_;
    url_.host_end_ = base_->host_end_;
    url_.port_ = base_->port_;
    url_.has_authority_ = base_->has_authority_;
    url_.path_start_ = base_->path_start_;
  }

  // The base's path ends at its query, else its fragment, else the end of href_.
  uint32_t base_path_end() const {
    if (base_->query_start_) return *base_->query_start_;
    if (base_->fragment_start_) return *base_->fragment_start_;
    return static_cast<uint32_t>(base_->href_.size());
  }

  // Scheme, user info, host and port of the base (not its path).
  void copy_base_authority() {
    // Without an authority only "scheme:" is taken; the base's "/." prefix, if any, is left
    // behind, and finish() adds one again when the new path needs it.
    const uint32_t end = base_->has_authority_ ? base_->path_start_ : base_->scheme_end_ + 1;
    out_.assign(base_->href_, 0, end);
    copy_offsets_from_base();
    url_.path_start_ = pos();
  }

  void copy_base_path() { out_.append(base_->href_, base_->path_start_, base_path_end() - base_->path_start_); }

  // Copies "?query" including the '?' and records where the query now starts in out_.
  void copy_base_query() {
    if (!base_->query_start_) return;
    const uint32_t q = *base_->query_start_;
    const uint32_t end = base_->fragment_start_.value_or(static_cast<uint32_t>(base_->href_.size()));
    url_.query_start_ = pos();
    out_.append(base_->href_, q, end - q);
  }

  // With the base's path copied: a query of our own, or the base's query
  // followed by our fragment or by the end of the input.
  bool continue_after_base_path(int ch) {
    if (ch == '?') {
      ++p_;
      return query_state();
    }
    copy_base_query();
    if (ch == '#') {
      ++p_;
      return fragment_state();
    }
    return finish();
  }

  // type_ comes from the base, since the input has no scheme; only "scheme:" is copied at first so
  // an input authority can replace the base's.
  bool relative_state() {
    type_ = classify(base_->scheme());
    out_.assign(base_->href_, 0, base_->scheme_end_ + 1);
    url_.scheme_end_ = base_->scheme_end_;
    int ch = c();
    // A leading slash (or backslash for special schemes) makes the path absolute: a second one
    // starts a new authority, otherwise the base's authority is kept with a fresh path.
    if (is_slash(ch)) {
      ++p_;
      ch = c();
      if (special() && (ch == '/' || ch == '\\')) {
        skip_slashes();
        return authority_state();
      }
      if (ch == '/') {
        ++p_;
        return authority_state();
      }
      copy_base_authority();
      return path_state();
    }
    copy_base_authority();
    copy_base_path();
    if (ch == '?' || ch == '#' || ch == end_of_input) return continue_after_base_path(ch);
    shorten_path();
    return path_state();
  }

  // From just after "//": user info, host and port up to the path.
  bool authority_state() {
    // The scan finds where the authority ends and remembers the last '@', so everything before the
    // final '@' is user info and the host follows it.
    out_ += "//";
    url_.has_authority_ = true;
    const bool is_special = special();
    size_t end = p_;
    size_t at = std::string_view::npos;  // the last '@', relative to p_
    const uint8_t stop = is_special ? (ends_authority | ends_special_authority) : ends_authority;
    for (; end < s_.size(); ++end) {
      const uint8_t kind = authority_bytes.kind[static_cast<unsigned char>(s_[end])];
      if (kind == 0) continue;
      if ((kind & stop) != 0) break;
      if (kind == at_sign) at = end - p_;
    }
    const uint32_t user_start = pos();
    const std::string_view authority = s_.substr(p_, end - p_);
    if (at != std::string_view::npos) {
      // An '@' with nothing after it leaves no host and fails the parse.
      if (at + 1 == authority.size()) return false;
      const std::string_view userinfo = authority.substr(0, at);
      const size_t colon = userinfo.find(':');
      append_encoded(out_, userinfo.substr(0, colon), userinfo_set);
      url_.username_end_ = pos();
      if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
        out_ += ':';
        append_encoded(out_, userinfo.substr(colon + 1), userinfo_set);
      }
      if (pos() != user_start) out_ += '@';
      p_ += at + 1;
    } else {
      url_.username_end_ = user_start;
    }
    url_.host_start_ = pos();
    return host_state(end);
  }

  bool host_state(size_t end) {
    const std::string_view hostport = s_.substr(p_, end - p_);
    size_t colon = hostport.find(':');
    // Only when a '[' comes before the first ':' can that colon lie inside an IPv6 literal; then
    // the first colon outside brackets is taken, so "[::1]:8080" splits before "8080".
    if (colon != std::string_view::npos && hostport.find('[') < colon) {
      // A ':' inside brackets belongs to an IPv6 address, not to the port.
      colon = std::string_view::npos;
      bool in_brackets = false;
      for (size_t i = 0; i < hostport.size(); ++i) {
        const char ch = hostport[i];
        if (ch == '[') {
          in_brackets = true;
        } else if (ch == ']') {
          in_brackets = false;
        } else if (ch == ':' && !in_brackets) {
          colon = i;
          break;
        }
      }
    }
    if (colon != std::string_view::npos) colon += p_;
    const size_t host_end = colon == std::string_view::npos ? end : colon;
    if (host_end == p_) {
      if (colon != std::string_view::npos || special()) return false;
    } else if (!parse_host(s_.substr(p_, host_end - p_), special(), out_)) {
      return false;
    }
    url_.host_end_ = pos();
    if (colon != std::string_view::npos) {
      uint32_t port = 0;
      bool any = false;
      for (size_t i = colon + 1; i < end; ++i) {
        const auto ch = static_cast<unsigned char>(s_[i]);
        if (!is_ascii_digit(ch)) return false;
        port = port * 10 + (ch - '0');
        if (port > 65535) return false;
        any = true;
      }
      if (any && static_cast<int>(port) != default_port(type_)) {
        url_.port_ = static_cast<uint16_t>(port);
        out_ += ':';
        out_ += std::to_string(port);
      }
    }
    p_ = end;
    return path_start_state();
  }

  bool path_start_state() {
    url_.path_start_ = pos();
    const int ch = c();
    if (special()) {
      if (ch == '/' || ch == '\\') ++p_;
      return path_state();
    }
    if (ch == '?') {
      ++p_;
      return query_state();
    }
    if (ch == '#') {
      ++p_;
      return fragment_state();
    }
    if (ch != end_of_input) {
      if (ch == '/') ++p_;
      return path_state();
    }
    return finish();
  }

  // The output restarts as "file:" even when reached through a base, and has_authority_ is always
  // set, so every file URL serializes with "//".
  bool file_state() {
    out_.assign("file:");
    url_.scheme_end_ = 4;
    type_ = SchemeType::file;
    url_.has_authority_ = true;
    const bool base_is_file = base_ != nullptr && base_->scheme() == "file";
    int ch = c();
    if (ch == '/' || ch == '\\') {
      ++p_;
      ch = c();
      if (ch == '/' || ch == '\\') {
        ++p_;
        return file_host_state();
      }
      out_ += "//";
      url_.username_end_ = url_.host_start_ = pos();
      if (base_is_file) out_.append(base_->host());
      url_.host_end_ = url_.path_start_ = pos();
      if (base_is_file && !starts_with_windows_drive_letter(s_.substr(p_))) {
        // The base path's first segment, when it is a drive letter ("/C:" or "/C:/...").
        const std::string_view base_path = base_->pathname();
        const std::string_view first = base_path.size() >= 3 ? base_path.substr(1, 2) : std::string_view();
        if ((base_path.size() == 3 || (base_path.size() > 3 && base_path[3] == '/')) &&
            is_normalized_windows_drive_letter(first)) {
          out_ += '/';
          out_.append(first);
        }
      }
      return path_state();
    }
    out_ += "//";
    url_.username_end_ = url_.host_start_ = pos();
    if (!base_is_file) {
      url_.host_end_ = url_.path_start_ = pos();
      return path_state();
    }
    out_.append(base_->host());
    url_.host_end_ = url_.path_start_ = pos();
    // Otherwise the input is relative to the file base's path; a drive-letter input replaces that
    // path entirely instead of shortening it.
    copy_base_path();
    if (ch == '?' || ch == '#' || ch == end_of_input) return continue_after_base_path(ch);
    if (!starts_with_windows_drive_letter(s_.substr(p_))) {
      shorten_path();
    } else {
      out_.resize(url_.path_start_);
    }
    return path_state();
  }

  // The host runs to the next slash, backslash, query or fragment.
  bool file_host_state() {
    size_t end = p_;
    while (end < s_.size()) {
      const char ch = s_[end];
      if (ch == '/' || ch == '\\' || ch == '?' || ch == '#') break;
      ++end;
    }
    const std::string_view buffer = s_.substr(p_, end - p_);
    out_ += "//";
    url_.username_end_ = url_.host_start_ = pos();
    if (is_windows_drive_letter(buffer)) {
      // "file://C:/x": the drive letter is the path's first segment.
      url_.host_end_ = url_.path_start_ = pos();
      return path_state();
    }
    if (!buffer.empty()) {
      if (!parse_host(buffer, true, out_)) return false;
      if (std::string_view(out_).substr(url_.host_start_) == "localhost") out_.resize(url_.host_start_);
    }
    url_.host_end_ = pos();
    p_ = end;
    return path_start_state();
  }

  // Removes the path's last segment, except a file URL's lone drive letter.
  void shorten_path() {
    // Example: "/a/b" becomes "/a", and "/a" becomes empty; a file path of exactly "/C:" is kept
    // so ".." cannot climb above the drive.
    const std::string_view path = std::string_view(out_).substr(url_.path_start_);
    if (type_ == SchemeType::file && path.size() == 3 && is_normalized_windows_drive_letter(path.substr(1))) return;
    const size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) out_.resize(url_.path_start_ + slash);
  }

  // Appends segments from p_ up to the end of the path; out_ already holds
  // the path so far (from path_start_).
  bool path_state() {
    // Each pass writes '/' then copies one segment in runs, breaking a run only for a byte to
    // percent-encode. The segment is then judged where it lies in out_: ".." removes it and the
    // one before, "." removes just it, and either adds a trailing '/' when the path ends there, so
    // "/a/b/.." gives "/a/".
    const bool is_special = special();
    for (;;) {
      const size_t seg = out_.size();
      out_ += '/';
      size_t run = p_;
      while (p_ < s_.size()) {
        const auto ch = static_cast<unsigned char>(s_[p_]);
        const uint8_t kind = path_bytes.kind[ch];
        if (kind != 0) {
          if ((kind & ends_segment) != 0 || ((kind & backslash) != 0 && is_special)) break;
          if ((kind & encode_byte) != 0) {
            out_.append(s_.data() + run, p_ - run);
            append_percent_byte(out_, ch);
            run = p_ + 1;
          }
        }
        ++p_;
      }
      out_.append(s_.data() + run, p_ - run);
      const int term = c();
      const bool slash = term == '/' || (term == '\\' && is_special);
      const std::string_view segment(out_.data() + seg + 1, out_.size() - seg - 1);
      // The size limits are a cheap filter before the dot tests; 6 and 3 are the lengths of
      // "%2e%2e" and "%2e".
      if (segment.size() <= 6 && is_double_dot(segment)) {
        out_.resize(seg);
        shorten_path();
        if (!slash) out_ += '/';
      } else if (segment.size() <= 3 && is_single_dot(segment)) {
        out_.resize(seg);
        if (!slash) out_ += '/';
      } else if (type_ == SchemeType::file && seg == url_.path_start_ && is_windows_drive_letter(segment)) {
        out_[seg + 2] = ':';
      }
      if (!slash) break;
      ++p_;
    }
    return after_path();
  }

  // The path ends at "?", "#" or the end of the input.
  bool after_path() {
    const int ch = c();
    if (ch == '?') {
      ++p_;
      return query_state();
    }
    if (ch == '#') {
      ++p_;
      return fragment_state();
    }
    return finish();
  }

  // Everything up to '?' or '#' is one path string with no segments, dot handling or host; only
  // bytes of c0_set are encoded.
  bool opaque_path_state() {
    url_.opaque_path_ = true;
    set_no_host();
    size_t end = p_;
    while (end < s_.size() && s_[end] != '?' && s_[end] != '#') ++end;
    append_encoded(out_, s_.substr(p_, end - p_), c0_set);
    p_ = end;
    return after_path();
  }

  // The query runs to the first '#'; special schemes encode with a different set than the others.
  bool query_state() {
    url_.query_start_ = pos();
    out_ += '?';
    size_t end = p_;
    const void* hash = std::memchr(s_.data() + p_, '#', s_.size() - p_);
    end = hash != nullptr ? static_cast<size_t>(static_cast<const char*>(hash) - s_.data()) : s_.size();
    append_encoded(out_, s_.substr(p_, end - p_), special() ? special_query_set : query_set);
    p_ = end;
    if (c() == '#') {
      ++p_;
      return fragment_state();
    }
    return finish();
  }

  // The fragment takes the rest of the input, '?' and '#' included.
  bool fragment_state() {
    url_.fragment_start_ = pos();
    out_ += '#';
    append_encoded(out_, s_.substr(p_), fragment_set);
    p_ = s_.size();
    return finish();
  }

  bool finish() {
    // A host-less URL whose path starts with an empty segment would read
    // back as having a host; "/." in front keeps it a path.
    if (!url_.has_authority_ && !url_.opaque_path_ && out_.size() >= url_.path_start_ + 2u &&
        out_[url_.path_start_] == '/' && out_[url_.path_start_ + 1] == '/') {
      out_.insert(url_.path_start_, "/.");
      url_.path_start_ += 2;
      if (url_.query_start_) *url_.query_start_ += 2;
      if (url_.fragment_start_) *url_.fragment_start_ += 2;
    }
    // Rejects results whose offsets would not fit the uint32_t fields.
    return out_.size() <= std::numeric_limits<uint32_t>::max();
  }

  // s_ views the trimmed input or the parse's scratch copy; p_ is the read position in it.
  std::string_view s_;
  size_t p_ = 0;
  const Url* base_;
  Url url_;
  // out_ is url_.href_ itself, so every write is the URL's serialization; once parse moves url_
  // out, the parser is not used again.
  std::string& out_;
  // type_ decides separators, host rules and the default port; it comes from the input's scheme
  // or, for relative input, the base's.
  SchemeType type_ = SchemeType::other;
};

std::optional<Url> Url::parse(std::string_view input, const Url* base) { return UrlParser::parse(input, base); }

// The base string is parsed first; a base that fails to parse makes the whole call fail.
std::optional<Url> Url::parse(std::string_view input, std::string_view base) {
  const std::optional<Url> b = UrlParser::parse(base, nullptr);
  if (!b) return std::nullopt;
  return UrlParser::parse(input, &*b);
}

std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }

// The +3 steps over "://" after the scheme.
std::string_view Url::username() const {
  if (!has_authority_) return {};
  return std::string_view(href_).substr(scheme_end_ + 3, username_end_ - (scheme_end_ + 3));
}

// A password exists only when the byte after the username is ':'; it ends before the '@' at
// host_start_ - 1.
std::string_view Url::password() const {
  if (!has_authority_ || username_end_ >= host_start_ || href_[username_end_] != ':') return {};
  return std::string_view(href_).substr(username_end_ + 1, host_start_ - 1 - (username_end_ + 1));
}

// file URLs always report a host here, even when it is empty.
bool Url::has_host() const { return has_authority_; }

std::string_view Url::host() const { return std::string_view(href_).substr(host_start_, host_end_ - host_start_); }

// Empty for a default port, which the parser drops.
std::optional<uint16_t> Url::port() const { return port_; }

std::string_view Url::pathname() const {
  uint32_t end = static_cast<uint32_t>(href_.size());
  if (query_start_) {
    end = *query_start_;
  } else if (fragment_start_) {
    end = *fragment_start_;
  }
  return std::string_view(href_).substr(path_start_, end - path_start_);
}

bool Url::has_opaque_path() const { return opaque_path_; }

std::optional<std::string_view> Url::query() const {
  if (!query_start_) return std::nullopt;
  const uint32_t end = fragment_start_.value_or(static_cast<uint32_t>(href_.size()));
  return std::string_view(href_).substr(*query_start_ + 1, end - *query_start_ - 1);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_start_) return std::nullopt;
  return std::string_view(href_).substr(*fragment_start_ + 1);
}

// An empty query ("?" alone) and an absent one both give an empty string; hash() below does the
// same for fragments.
std::string Url::search() const {
  const auto q = query();
  if (!q || q->empty()) return {};
  std::string out = "?";
  out.append(*q);
  return out;
}

std::string Url::hash() const {
  const auto f = fragment();
  if (!f || f->empty()) return {};
  std::string out = "#";
  out.append(*f);
  return out;
}

std::string Url::host_with_port() const {
  if (!has_authority_) return {};
  std::string out(host());
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

std::string Url::origin() const {
  const std::string_view s = scheme();
  switch (classify(s)) {
    case SchemeType::http:
    case SchemeType::https:
    case SchemeType::ws:
    case SchemeType::wss:
    case SchemeType::ftp: {
      std::string out(s);
      out += "://";
      out += host_with_port();
      return out;
    }
    default:
      break;
  }
  if (s == "blob") {
    // A blob URL's origin is that of the http(s) URL its path names.
    const std::optional<Url> inner = parse(pathname());
    if (inner) {
      const SchemeType t = classify(inner->scheme());
      if (t == SchemeType::http || t == SchemeType::https) return inner->origin();
    }
  }
  return "null";
}

QueryPairs Url::query_pairs() const {
  const auto q = query();
  if (!q) return {};
  return form_urlencoded_parse(*q);
}

void Url::append_query_pairs(const QueryPairs& pairs) {
  if (pairs.empty()) return;
  QueryPairs all = query_pairs();
  all.insert(all.end(), pairs.begin(), pairs.end());
  const std::string serialized = form_urlencoded_serialize(all);
  std::string fragment;
  if (fragment_start_) fragment = href_.substr(*fragment_start_);
  href_.resize(query_start_.value_or(fragment_start_.value_or(static_cast<uint32_t>(href_.size()))));
  query_start_ = static_cast<uint32_t>(href_.size());
  href_ += '?';
  href_ += serialized;
  if (fragment_start_) {
    fragment_start_ = static_cast<uint32_t>(href_.size());
    href_ += fragment;
  }
}

namespace {

// '+' to space, then percent-decoding, then UTF-8 decoding with replacement.
std::string form_decode(std::string_view s) {
  // '+' becomes a space before percent-decoding, so "%2B" yields a literal '+' while "+" means
  // space; a '%' without two hex digits after it is kept as is.
  std::string out(s.size(), '\0');  // decoding only shrinks
  char* d = out.data();
  // any gathers the bits of every output byte; a result below 0x80 means pure ASCII and skips the
  // UTF-8 check.
  unsigned char any = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      c = static_cast<unsigned char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    }
    *d++ = static_cast<char>(c);
    any |= c;
  }
  out.resize(static_cast<size_t>(d - out.data()));
  if (any < 0x80 || is_valid_utf8(out)) return out;
  std::string repaired;
  append_utf8_repaired(repaired, out);
  return repaired;
}

}  // namespace

// Counting '&' first reserves one slot per piece. Empty pieces are skipped and the first '='
// divides name from value: "a=1&&b&c==" gives ("a","1"), ("b",""), ("c","=").
QueryPairs form_urlencoded_parse(std::string_view input) {
  QueryPairs out;
  size_t pieces = 1;
  for (char c : input) pieces += c == '&';
  out.reserve(pieces);
  size_t start = 0;
  // The <= lets the text after the last '&' (or the whole input) form a piece; start then passes
  // the end and the loop stops.
  while (start <= input.size()) {
    size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    const std::string_view piece = input.substr(start, amp - start);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_decode(piece), std::string());
      } else {
        out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    start = amp + 1;
  }
  return out;
}

namespace {

// Invalid UTF-8 is repaired first; then space becomes '+', bytes of form_set are percent-encoded,
// and the rest are copied.
void append_form_encoded(std::string& out, std::string_view s) {
  std::string repaired;
  if (!is_valid_utf8(s)) {
    append_utf8_repaired(repaired, s);
    s = repaired;
  }
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if (in_set(c, form_set)) {
      append_percent_byte(out, c);
    } else {
      out += ch;
    }
  }
}

}  // namespace

// Every pair writes '=', even with an empty value, so ("b","") serializes as "b="; pairs are
// joined by '&' with none leading.
std::string form_urlencoded_serialize(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    append_form_encoded(out, name);
    out += '=';
    append_form_encoded(out, value);
  }
  return out;
}

}  // namespace talvo::net
