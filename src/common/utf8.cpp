/*
 * Validates UTF-8, finds and trims white space, reports the first invalid sequence, makes lossy
 * copies and upper-cases text. utf8_seq_len holds the validity rules used by is_valid_utf8,
 * utf8_lossy and to_unicode_upper; utf8_error_text applies the same ranges on its own so it can
 * say where and how a sequence fails. to_unicode_upper first passes non-ASCII input through
 * utf8_lossy so its decoder only sees valid sequences.
 */
#include "common/utf8.hpp"

#include "common/unicode_upper_table.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veskar {

namespace {

// Length of a valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
std::size_t utf8_seq_len(const unsigned char* s, std::size_t i, std::size_t n) noexcept {
  // Needs i < n. Lead bytes 80-C1 and F5-FF are never valid, as C0 and C1 could only start
  // overlong forms; cont checks bounds, so a sequence cut off by n yields 0.
  const unsigned char c = s[i];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const unsigned char c1 = s[i + 1];
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned char c1 = s[i + 1];
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Encodes one code point in one to four bytes with no range check; for U+00E9, 0xC0 | (0xE9 >> 6)
// = 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// Needs i < s.size(). Returns the byte width of a white-space character starting at i: 1 for space
// and tab through carriage return, 2 or 3 for the multi-byte spaces matched below, else 0.
std::size_t unicode_space_at(std::string_view s, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  const std::size_t left = s.size() - i;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (c == 0xC2 && left >= 2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  // Checking the remaining length first keeps b(1) and b(2) inside s, so a space cut short at the
  // end counts as none.
  if (left < 3) return 0;
  if (c == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
  if (c == 0xE2) {
    if (b(1) == 0x80) return ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) ? 3 : 0;
    if (b(1) == 0x81) return b(2) == 0x9F ? 3 : 0;
    return 0;
  }
  if (c == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
  return 0;
}

std::string_view trim_unicode_space_end(std::string_view s) noexcept {
  // From the end backwards. Lead bytes never occur inside a sequence, so on valid UTF-8 a
  // two- or three-byte space is recognised by its lead byte at end-2 or end-3.
  std::size_t end = s.size();
  while (end > 0) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        --end;
        continue;
      }
      break;
    }
    if (end >= 2 && unicode_space_at(s, end - 2) == 2) {
      end -= 2;
      continue;
    }
    if (end >= 3 && unicode_space_at(s, end - 3) == 3) {
      end -= 3;
      continue;
    }
    break;
  }
  return s.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view s) noexcept {
  // Most cells are plain ASCII with no white space at either end.
  if (!s.empty()) {
    const auto a = static_cast<unsigned char>(s.front()), b = static_cast<unsigned char>(s.back());
    // Printable ASCII at both ends (0x21-0x7F) cannot be white space, so s is returned without
    // scanning.
    if (a > 0x20 && a < 0x80 && b > 0x20 && b < 0x80) return s;
  }
  std::size_t i = 0, w;
  while (i < s.size() && (w = unicode_space_at(s, i)) != 0) i += w;
  return trim_unicode_space_end(s.substr(i));
}

bool is_valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs sixteen, then eight bytes at a time.
#if defined(__SSE2__)
    while (i + 16 <= n && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) == 0) i += 16;
#endif
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_seq_len(p, i, n);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Returns an empty string for valid input, else a message about the first bad sequence; for the
// bytes 61 C3, i = 1 and i + 1 reaches n, giving the incomplete message from index 1.
std::string utf8_error_text(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t width = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // The allowed range of the second byte narrows for E0, ED, F0 and F4 (overlong forms,
    // surrogates, beyond U+10FFFF); every later byte is a plain continuation byte.
    const unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    std::size_t bad = 0;  // length of the invalid sequence, 0 while it is fine
    std::size_t k = 1;
    if (width == 0) bad = 1;
    for (; bad == 0 && k < width; ++k) {
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const unsigned char b = p[i + k];
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
      // bad counts the bytes before the failing one, lead included; for E0 80 80 the second byte
      // is below A0, so bad = 1 at index 0.
      if (!ok) bad = k;
    }
    if (bad != 0) return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
    i += width;
  }
  return {};
}

// Each byte that cannot start a valid sequence is replaced on its own and scanning resumes at the
// next byte, so two bytes of a cut-off three-byte sequence give two replacements.
std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = utf8_seq_len(p, i, s.size());
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

// Only a is folded, so lower must already be lower case: ascii_iequal("NaN", "nan") is true,
// ascii_iequal("nan", "NaN") false. Bytes above 0x7F compare exactly.
bool ascii_iequal(std::string_view a, std::string_view lower) noexcept {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::string to_unicode_upper(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii &= static_cast<unsigned char>(c) < 0x80;
  std::string out(s);
  if (ascii) {
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  const std::string text = utf8_lossy(s);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const UpperCase* const table_end = kUnicodeUpper + kUnicodeUpperSize;
  out.clear();
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_seq_len(p, i, text.size());  // valid after utf8_lossy
    // The lead byte keeps its low 7 - len bits (mask 0x1F, 0x0F, 0x07 for len 2, 3, 4); C3 A9
    // decodes to (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = len == 1 ? p[i] : p[i] & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (p[i + k] & 0x3F);
    // lower_bound needs kUnicodeUpper sorted ascending by code; a miss, or a different code at the
    // hit, copies the original bytes.
    const UpperCase* hit =
        std::lower_bound(kUnicodeUpper, table_end, c, [](const UpperCase& e, char32_t v) { return e.code < v; });
    if (hit == table_end || hit->code != c) {
      out.append(text, i, len);
    } else {
      // Zero entries in upper are skipped, so one character may become more than one code point.
      for (char32_t u : hit->upper)
        if (u != 0) append_utf8(out, u);
    }
    i += len;
  }
  return out;
}

}  // namespace veskar
