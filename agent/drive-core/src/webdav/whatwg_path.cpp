/*
 * Takes an absolute URL, decides whether it parses, and returns its path with dot segments
 * resolved and unsafe characters percent-encoded. absolute_url_path cleans the input, reads the
 * scheme, and then takes one of four routes: file, other special schemes, non-special with
 * slashes, or opaque. Where there is an authority, it is checked by the host and port functions,
 * which report success or failure and discard the parsed values. Except for opaque paths and an
 * empty path after a non-special authority, PathParser collects the segments and joins them. Query
 * and fragment end the path and are dropped.
 */
#include "agent/drive-core/src/webdav/whatwg_path.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/stringpiece.h>

#include "base/codificacao.h"
#include "base/texto.h"

// Follows the URL Standard's basic URL parser for input without a base URL,
// state by state, keeping only what decides success and the path. Input is
// UTF-8 text (the request head is checked before it gets here); bytes of it
// are percent-encoded as they are.

namespace drive_core {

namespace {

constexpr char kEof = '\0';  // only compared after a bounds check

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Expects a lowercase scheme. For these schemes "\" separates like "/".
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss" || scheme == "ftp" || scheme == "file";
}

// The path percent-encode set: C0 controls, space, " # < > ? ` { } and
// everything above "~". ("^" stays, as Node's URL keeps it.)
bool in_path_set(unsigned char c) {
  // "%" is not in the set, so escapes already present are kept and not encoded twice.
  return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' ||
         c == '<' || c == '>' || c == '?' || c == '`' ||
         c == '{' || c == '}';
}

void encode_into(std::string& out, unsigned char c, bool encode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!encode) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('%');
  // High half first: byte C3 gives "%C3".
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}

// Each dot may be written plainly or as an escape, so the possible lengths are 2, 4 and 6: "..",
// ".%2e" or "%2e.", and "%2e%2e".
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  auto dot = [](std::string_view p) { return p == "." || p == "%2e" || p == "%2E"; };
  if (s.size() == 4) return (dot(s.substr(0, 1)) && dot(s.substr(1))) ||
                            (dot(s.substr(0, 3)) && dot(s.substr(3)));
  if (s.size() == 6) return dot(s.substr(0, 3)) && dot(s.substr(3));
  return false;
}

// Accepts "C|" as well as "C:"; PathParser rewrites the bar when it stores the segment.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// ---- hosts -------------------------------------------------------------

bool parse_ipv6(std::string_view in) {
  // `piece` is the index of the next 16-bit group and `compress` the group position after "::", or
  // -1 while none was seen. For "1::8", the group 1 makes `piece` 1, the second colon makes both
  // 2, and the group 8 makes `piece` 3; the gap stands for zeros.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto c = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };
  auto at_end = [&](std::size_t i) { return i >= in.size(); };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return false;
    p += 2;
    compress = ++piece;
  }
  while (!at_end(p)) {
    // Also keeps `piece` a valid index into `address` for the writes below.
    if (piece == 8) return false;
    if (c(p) == ':') {
      // A second "::" would leave the size of each gap undecided.
      if (compress != -1) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    // At most four digits, so the value fits 16 bits. A fifth digit is neither "." nor ":" and is
    // refused below.
    while (length < 4 && !at_end(p) && is_hex(c(p))) {
      char h = c(p);
      value = value * 16 + static_cast<std::uint32_t>(
                               is_digit(h) ? h - '0' : lower(h) - 'a' + 10);
      ++p;
      ++length;
    }
    if (!at_end(p) && c(p) == '.') {
      if (length == 0) return false;
      // The digits just read as hexadecimal were the first decimal number of an embedded IPv4
      // address, so step back and read them again.
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail fills two groups, so it can start at group 6 at the latest.
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (!at_end(p)) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return false;
          }
        }
        if (at_end(p) || !is_digit(c(p))) return false;
        while (!at_end(p) && is_digit(c(p))) {
          int number = c(p) - '0';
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
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (!at_end(p) && c(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is refused. In "1::" the second colon is still
      // ahead and is handled at the top of the loop.
      if (at_end(p)) return false;
    } else if (!at_end(p)) {
      return false;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Without "::" all eight groups must be present.
  if (compress != -1) return true;
  return piece == 8;
}

// One IPv4 part: decimal, octal with a leading 0, hexadecimal with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x10" is 16 and "010" is 8, while a lone "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Reached by a bare "0x", which counts as zero.
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (char ch : s) {
    int d;
    if (is_digit(ch)) d = ch - '0';
    else if (radix == 16 && is_hex(ch)) d = lower(ch) - 'a' + 10;
    else return std::nullopt;
    // Refuses 8 and 9 in an octal part, such as "08".
    if (d >= radix) return std::nullopt;
    // Anything past 2^32 fails later anyway; saturate instead of wrapping.
    n = n > (1ull << 40) ? n : n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
  }
  return n;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = s.find('.', start);
    // For the last part `dot` is npos and substr clamps the count. The result has at least one
    // entry, so callers may use back().
    parts.push_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is ignored, so "1.2.3.4." is still judged by its "4".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    // Plain digits count even if ipv4_number would refuse them: "a.09" is sent to parse_ipv4 and
    // fails there instead of passing as a name.
    bool digits = true;
    for (char ch : last) digits = digits && is_digit(ch);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

bool parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return false;
  }
  // The last number fills the bytes the others leave. "127.1" has two numbers, so the last may go
  // up to 2^24 - 1; with four numbers the limit is 255.
  return numbers.back() < (1ull << (8 * (5 - numbers.size())));
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/':
    case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
    case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// UTS 46 ToASCII with the options the URL Standard asks for.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Built once, on first use. If creation fails the null result is kept, and later lookups fail as
  // well.
  static const std::unique_ptr<icu::IDNA> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::IDNA> instance(icu::IDNA::createUTS46Instance(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
            UIDNA_NONTRANSITIONAL_TO_UNICODE,
        status));
    return U_SUCCESS(status) ? std::move(instance) : nullptr;
  }();
  if (!idna) return std::nullopt;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  idna->nameToASCII_UTF8(icu::StringPiece(domain.data(), static_cast<int32_t>(domain.size())),
                         sink, info, status);
  // `status` reports a failure of the call itself; problems with the name are collected in `info`
  // and judged separately.
  if (U_FAILURE(status)) return std::nullopt;
  // CheckHyphens and VerifyDnsLength are off in the URL Standard.
  constexpr std::uint32_t kIgnored =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.getErrors() & ~kIgnored) != 0) return std::nullopt;
  // Mapping can remove every character, for instance in a host made of soft hyphens alone.
  if (out.empty()) return std::nullopt;
  return out;
}

// Host parser; only whether it succeeds matters here. `input` is not empty.
bool parse_host(std::string_view input, bool special) {
  if (input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return false;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {  // an opaque host
    for (unsigned char c : input) {
      if (is_forbidden_host_code_point(c)) return false;
    }
    return true;
  }
  // Decoding comes before the forbidden-character check, so a hidden delimiter is caught: "a%2Fb"
  // becomes "a/b" and is refused.
  std::string domain =
      base::decodificar_utf8_com_perdas(base::percent_decodificar(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return false;
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return false;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return true;
}

// An empty port, as in "host:", is accepted. Checking the limit at each digit also keeps long
// input from overflowing.
bool valid_port(std::string_view port) {
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// Authority up to its end: credentials, host and port. `special` decides
// whether "\" ends it and whether an empty host is allowed.
bool parse_authority(std::string_view authority, bool special, bool file) {
  // The last "@" ends the credentials: in "u@v@host" the host is "host". Nothing after it is an
  // error, even for non-special schemes.
  std::size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos
                                   ? authority
                                   : authority.substr(at + 1);
  if (at != std::string_view::npos && host_port.empty()) return false;
  if (file) {
    if (host_port.empty()) return true;
    return parse_host(host_port, true);
  }
  // The port starts at the first ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  // Keeps the colons of "[::1]:80" from being taken for the port separator until the bracket
  // closes.
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = host_port.substr(0, colon);
  if (host.empty()) {
    if (special) return false;
    if (colon != std::string_view::npos) return false;  // ":80" alone
    return true;
  }
  if (!parse_host(host, special)) return false;
  if (colon != std::string_view::npos && !valid_port(host_port.substr(colon + 1))) {
    return false;
  }
  return true;
}

// ---- path --------------------------------------------------------------

struct PathParser {
  bool special;
  bool file;
  // Finished segments without their slashes. An empty string is a real segment: "a/" is stored as
  // "a" and "", and joins to "/a/".
  std::vector<std::string> path;

  void shorten() {
    if (file && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    // At the root there is nothing to remove, so surplus ".." segments are absorbed.
    if (!path.empty()) path.pop_back();
  }

  // The path state from `p` to the end of the path (a "?" or "#" or the end).
  void run(std::string_view in, std::size_t p) {
    std::string buffer;
    for (;; ++p) {
      bool eof = p >= in.size();
      char c = eof ? kEof : in[p];
      bool slash = !eof && (c == '/' || (special && c == '\\'));
      if (eof || slash || c == '?' || c == '#') {
        // The buffer already holds encoded text, but "%" passes unchanged, so escaped dots are
        // recognised here too.
        if (is_double_dot(buffer)) {
          shorten();
          // A final ".." leaves a trailing slash: "a/b/.." becomes "/a/". When a slash follows,
          // the next segment supplies the ending.
          if (!slash) path.emplace_back();
        } else if (is_single_dot(buffer) && !slash) {
          path.emplace_back();
        } else if (!is_single_dot(buffer)) {
          if (file && path.empty() && is_windows_drive_letter(buffer)) {
            buffer[1] = ':';
          }
          path.push_back(buffer);
        }
        buffer.clear();
        // Each way of reaching this end has stored a segment, so after a run the serialized path
        // starts with "/".
        if (!slash) return;
      } else {
        encode_into(buffer, static_cast<unsigned char>(c),
                    in_path_set(static_cast<unsigned char>(c)));
      }
    }
  }

  std::string serialize() const {
    std::string out;
    for (const auto& segment : path) {
      out += '/';
      out += segment;
    }
    return out;
  }
};

std::string preprocess(std::string_view input) {
  // Runs before parsing because a removed character can join its neighbours: a tab between two
  // dots disappears and leaves "..", which must count as a parent step.
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> absolute_url_path(std::string_view input) {
  const std::string in = preprocess(input);

  // Scheme.
  if (in.empty() || !is_alpha(in[0])) return std::nullopt;
  std::size_t p = 1;
  while (p < in.size() && (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' ||
                           in[p] == '-' || in[p] == '.')) {
    ++p;
  }
  if (p >= in.size() || in[p] != ':') return std::nullopt;
  std::string scheme;
  // Lowercased so that "HTTP" and "File" take the special routes below.
  for (std::size_t i = 0; i < p; ++i) scheme.push_back(lower(in[i]));
  ++p;  // past ":"
  const bool special = is_special(scheme);
  const bool file = scheme == "file";
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };
  auto is_slash = [&](std::size_t i) {
    return i < in.size() && (in[i] == '/' || (special && in[i] == '\\'));
  };

  PathParser parser{special, file, {}};

  if (file) {
    if (is_slash(p)) {
      ++p;
      if (is_slash(p)) {
        ++p;
        std::size_t end = p;
        while (end < in.size() && !is_slash(end) && in[end] != '?' && in[end] != '#') {
          ++end;
        }
        std::string_view host = std::string_view(in).substr(p, end - p);
        if (is_windows_drive_letter(host)) {
          // "file://C:/x": the drive letter is the first path segment.
          parser.run(in, p);
          return parser.serialize();
        }
        if (!host.empty() && !parse_host(host, true)) return std::nullopt;
        p = end;
      }
    }
    // Path start: one leading slash is consumed.
    if (is_slash(p)) ++p;
    parser.run(in, p);
    return parser.serialize();
  }

  if (special) {
    // Any run of slashes and backslashes leads to the authority.
    while (is_slash(p)) ++p;
    // The slashes are optional, so in "http:host/a" the authority is "host".
    std::size_t end = p;
    while (end < in.size() && !is_slash(end) && in[end] != '?' && in[end] != '#') {
      ++end;
    }
    if (!parse_authority(std::string_view(in).substr(p, end - p), true, false)) {
      return std::nullopt;
    }
    p = end;
    if (is_slash(p)) ++p;
    parser.run(in, p);
    return parser.serialize();
  }

  // Not special.
  if (at(p) == '/') {
    if (at(p + 1) == '/') {
      p += 2;
      std::size_t end = p;
      // Compares with "/" directly, since a backslash does not end the authority of a non-special
      // scheme.
      while (end < in.size() && in[end] != '/' && in[end] != '?' && in[end] != '#') {
        ++end;
      }
      if (!parse_authority(std::string_view(in).substr(p, end - p), false, false)) {
        return std::nullopt;
      }
      p = end;
      // Path start: an empty path stays empty.
      if (p >= in.size() || in[p] == '?' || in[p] == '#') return std::string();
      ++p;  // the "/"
      parser.run(in, p);
      return parser.serialize();
    }
    // One slash and no authority, as in "foo:/a/../b", still resolves dot segments and gives "/b".
    ++p;
    parser.run(in, p);
    return parser.serialize();
  }
  // An opaque path: C0 controls and non-ASCII bytes encoded.
  std::string opaque;
  // Dot segments are not resolved and no slash is added: "foo:../a b" returns "../a b", with the
  // space kept.
  for (; p < in.size() && in[p] != '?' && in[p] != '#'; ++p) {
    unsigned char c = static_cast<unsigned char>(in[p]);
    encode_into(opaque, c, c < 0x20 || c > 0x7E);
  }
  return opaque;
}

}  // namespace drive_core
