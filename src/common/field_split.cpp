#include "common/field_split.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/utf8.hpp"

namespace veskar {

namespace {

// Length of the white space at line[i] (unicode_space_at), ASCII answered here.
inline std::size_t space_at(std::string_view line, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(line[i]);
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) ? 1 : 0;
  return unicode_space_at(line, i);
}

// The end of the field that starts at i: the first white space from i on, or the line's end.
// Continuation bytes never begin white space, so looking at every byte is exact.
std::size_t field_end(std::string_view line, std::size_t i) noexcept {
  const std::size_t n = line.size();
#if defined(__SSE2__)
  // Only bytes below 0x21 taken as signed can begin white space: the ASCII controls and the
  // space, and every byte from 0x80 on. Sixteen bytes per compare; each such byte is checked.
  const char* p = line.data();
  const __m128i limit = _mm_set1_epi8(0x21);
  while (n - i >= 16) {
    auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmplt_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), limit)));
    while (hits != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(hits));
      if (space_at(line, at) != 0) return at;
      hits &= hits - 1;
    }
    i += 16;
  }
#endif
  while (i < n && space_at(line, i) == 0) ++i;
  return i;
}

}  // namespace

void split_whitespace_fields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t w;
    while (i < n && (w = space_at(line, i)) != 0) i += w;
    if (i >= n) break;
    const std::size_t start = i;
    i = field_end(line, i);
    out.push_back(line.substr(start, i - start));
  }
}

void split_char_fields(std::string_view line, char sep, std::vector<std::string_view>& out, std::size_t limit) {
  out.clear();
  if (limit == 0) return;
  const char* p = line.data();  // start of the current field
  const char* const end = p + line.size();
  const char* q = p;  // scan position
#if defined(__SSE2__)
  // Sixteen bytes per compare; every separator of a block is taken from its bit mask, so a
  // short line costs a few compares whatever its number of fields.
  const __m128i want = _mm_set1_epi8(sep);
  while (end - q >= 16) {
    auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), want)));
    while (hits != 0) {
      const char* at = q + __builtin_ctz(hits);
      out.emplace_back(p, static_cast<std::size_t>(at - p));
      if (out.size() == limit) return;
      p = at + 1;
      hits &= hits - 1;
    }
    q += 16;
  }
#endif
  for (; q != end; ++q) {
    if (*q != sep) continue;
    out.emplace_back(p, static_cast<std::size_t>(q - p));
    if (out.size() == limit) return;
    p = q + 1;
  }
  out.emplace_back(p, static_cast<std::size_t>(end - p));
}

std::vector<std::string_view> split_whitespace_fields(std::string_view line) {
  std::vector<std::string_view> out;
  split_whitespace_fields(line, out);
  return out;
}

std::vector<std::string> to_owned_fields(const std::vector<std::string_view>& fields) {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (auto f : fields) out.emplace_back(f);
  return out;
}

}  // namespace veskar
