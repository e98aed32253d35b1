/*
 * Reads UTF-8 one scalar at a time and builds validation, repair, trimming and word splitting on
 * that single step. The scans rest on decode_at, which reports how many bytes to move on even when
 * the bytes are malformed, so a loop advances by at least one byte and ends. Trimming and
 * splitting return views into the caller's text, so that text must outlive the results. The
 * letter-case functions work on single bytes and leave everything outside A to Z alone.
 */
#include "agent/drive-core/src/webdav/text_bits.h"

#include <cstdint>

namespace drive_core::text {

namespace {

// Decodes one scalar at `i`. Returns the code point and its length, or a
// length of the maximal invalid subpart (at least 1) with ok = false.
struct Decoded {
  char32_t cp;
  std::size_t len;
  bool ok;
};

// Needs `i` below s.size(), since the lead byte is read unchecked. E2 82 AC decodes as 0x02, then
// 0x82, then 0x20AC with length 3. E2 82 41 fails with length 2, so the caller resumes at 41 and
// keeps that "A".
Decoded decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) return {c, 1, true};
  std::size_t need;
  char32_t cp;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 fall through to the invalid branch because they could only start overlong forms of
  // ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would be a
    // surrogate, U+D800 and up.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    // F0 needs at least 90 to pass U+FFFF, and F4 at most 8F to stay within U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // `k` counts the bytes accepted so far, so a sequence cut off by the end of the text never
    // reports a length past it.
    if (i + k >= s.size()) return {0xFFFD, k, false};
    std::uint8_t t = b(i + k);
    if (k == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) {
      return {0xFFFD, k, false};
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  return {cp, k, true};
}

}  // namespace

bool utf8_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto d = decode_at(bytes, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto d = decode_at(bytes, i);
    if (d.ok) {
      out.append(bytes.substr(i, d.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += d.len;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the white-space scalar starting at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto d = decode_at(s, i);
  return d.ok && is_unicode_space(d.cp) ? d.len : 0;
}

// Length of the white-space scalar ending just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Tries longer and longer tails until one decodes to exactly its own length. For U+3000 (E3 80
  // 80) the one- and two-byte tails start on a continuation byte and fail, and the third fits.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    std::size_t start = end - len;
    auto d = decode_at(s, start);
    if (d.ok && d.len == len) return is_unicode_space(d.cp) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  // If the text is all white space, `begin` has already reached the end and the result is an empty
  // view.
  while (end > begin) {
    std::size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    std::size_t n = space_at(text, i);
    if (n > 0) {
      if (in_word) words.push_back(text.substr(start, i - start));
      in_word = false;
      i += n;
    } else {
      if (!in_word) start = i;
      in_word = true;
      // Malformed bytes count as part of a word and are stepped over as one unit.
      i += decode_at(text, i).len;
    }
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace drive_core::text
