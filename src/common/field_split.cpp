#include "common/field_split.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/utf8.hpp"

namespace veskar {

namespace {

// A printable ASCII byte, which is never part of white space (most bytes of most fields).
inline bool plain_ascii(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x80;
}

}  // namespace

void split_whitespace_fields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t w;
    while (i < n && (w = unicode_space_at(line, i)) != 0) i += w;
    if (i >= n) break;
    const std::size_t start = i;
    while (i < n && (plain_ascii(line[i]) || unicode_space_at(line, i) == 0)) ++i;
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
