#include "io/gfcore/vcf.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/error.hpp"
#include "common/field_split.hpp"
#include "common/utf8.hpp"
#include "io/gfcore/text_input.hpp"

namespace veskar::gfcore {

namespace {

bool blank_line(std::string_view line) noexcept { return trim_unicode_space(line).empty(); }

// The value of one sample field: its text before the first ':' through the GT table.
inline float gt_value(const char* f, std::size_t len) noexcept {
  if (len < 3 || (len > 3 && f[3] != ':')) return -9.0f;
  const char a = f[0], sep = f[1], b = f[2];
  if ((sep != '/' && sep != '|') || (a != '0' && a != '1') || (b != '0' && b != '1')) return -9.0f;
  return static_cast<float>((a == '1') + (b == '1'));
}

#if defined(__SSE2__)
// Bytes of 16 characters that hold four bare calls "a/b\t" (or "a|b\t"), as a 16-bit mask.
inline unsigned call_form_mask(__m128i v) noexcept {
  const __m128i digit_bit = _mm_setr_epi8(1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0);
  const __m128i form =
      _mm_setr_epi8('1', '/', '1', '\t', '1', '/', '1', '\t', '1', '/', '1', '\t', '1', '/', '1', '\t');
  const __m128i pipe = _mm_setr_epi8(0, '|', 0, 0, 0, '|', 0, 0, 0, '|', 0, 0, 0, '|', 0, 0);
  const __m128i sep = _mm_setr_epi8(0, -1, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0);
  // A digit is '0' or '1' exactly when it reads '1' with its low bit set.
  const __m128i ok =
      _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, digit_bit), form), _mm_and_si128(_mm_cmpeq_epi8(v, pipe), sep));
  return static_cast<unsigned>(_mm_movemask_epi8(ok));
}

// Eight bare calls in 32 characters as their digits' low bits (call f: a at bit 4f, b at bit
// 4f + 2), or false when any field is something else.
inline bool eight_call_bits(const char* p, std::uint32_t& x) noexcept {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  if ((call_form_mask(lo) & call_form_mask(hi)) != 0xFFFFu) return false;
  x = (static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(lo, 7))) |
       (static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(hi, 7))) << 16)) &
      0x55555555u;
  return true;
}

// The values (copies of ALT) of eight bare calls, as gt_value gives them one by one.
inline bool eight_values(const char* p, float* out) noexcept {
  std::uint32_t x;
  if (!eight_call_bits(p, x)) return false;
  for (int f = 0; f < 8; ++f, x >>= 4) out[f] = static_cast<float>((x & 1u) + ((x >> 2) & 1u));
  return true;
}
#endif

}  // namespace

std::unique_ptr<VcfSource> open_vcf(const std::string& path, const SnpQcParams& qc) {
  auto s = std::unique_ptr<VcfSource>(new VcfSource());
  s->qc = qc;
  s->path_ = path;
  s->reader_ = open_text_input(path);
  std::string& line = s->line_;
  for (;;) {
    if (!read_line_or_fail(*s->reader_, path, line, ErrorKind::RuntimeError))
      runtime_error("No #CHROM header found in VCF");
    if (line.compare(0, 6, "#CHROM") == 0) break;
  }
  std::vector<std::string_view> fields;
  split_tab_fields(trim_unicode_space_end(line), fields);
  if (fields.size() < 10) runtime_error("#CHROM header too short");
  s->sample_ids_.assign(fields.begin() + 9, fields.end());
  return s;
}

const char* VcfSource::next_record(SiteInfo& site, const char*& end, std::string* id) {
  while (!finished) {
    std::string_view line;  // valid until the next read: the row is decoded before that
    if (!read_line_or_fail(*reader_, path_, line, ErrorKind::RuntimeError)) {
      finished = true;
      break;
    }
    if (line.empty() || line[0] == '#' || blank_line(line)) continue;
    const std::string_view rec = trim_unicode_space_end(line);
    const char* p = rec.data();
    end = p + rec.size();
    std::string_view f[9];
    bool short_line = false;
    for (int k = 0; k < 9; ++k) {
      const auto* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<std::size_t>(end - p)));
      if (!tab) {  // fewer than ten fields
        short_line = true;
        break;
      }
      f[k] = std::string_view(p, static_cast<std::size_t>(tab - p));
      p = tab + 1;
    }
    if (short_line) {
      ++skipped_;
      continue;
    }
    bool has_gt = false;
    for (std::size_t start = 0; start <= f[8].size();) {
      const std::size_t colon = f[8].find(':', start);
      const std::size_t stop = colon == std::string_view::npos ? f[8].size() : colon;
      if (f[8].substr(start, stop - start) == "GT") {
        has_gt = true;
        break;
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (!has_gt) {
      ++skipped_;
      continue;
    }
    site.chrom.assign(f[0]);
    site.pos = parse_position(f[1]);
    if (id) id->assign(f[2]);
    site.ref_allele.assign(f[3]);
    site.alt_allele.assign(f[4]);
    return p;  // field 10, which exists (possibly empty)
  }
  return nullptr;
}

namespace {

// The end of the sample field starting at p.
inline const char* sample_field_end(const char* p, const char* end) noexcept {
  if (end - p > 3 && p[3] == '\t' && p[0] != '\t' && p[1] != '\t' && p[2] != '\t') return p + 3;  // "0/1\t"
  const auto* stop = static_cast<const char*>(std::memchr(p, '\t', static_cast<std::size_t>(end - p)));
  return stop ? stop : end;
}

}  // namespace

bool VcfSource::next_row(SiteInfo& site, float* values) {
  const std::size_t n = sample_ids_.size();
  const char* end = nullptr;
  const char* p = next_record(site, end);
  if (!p) return false;
  std::size_t k = 0;
  bool more = false;
  for (; k < n; ++k) {
#if defined(__SSE2__)
    // Eight bare calls at a time while a field beyond them is still one of the header's.
    while (n - k > 8 && end - p >= 32 && eight_values(p, values + k)) p += 32, k += 8;
#endif
    const char* stop = sample_field_end(p, end);
    values[k] = gt_value(p, static_cast<std::size_t>(stop - p));
    if (stop == end) {
      ++k;
      break;
    }
    p = stop + 1;
    more = k + 1 == n;
  }
  // A record with fewer or more sample fields than the header has lost its alignment with
  // the samples: refused as bcftools does, not read as missing calls.
  if (k < n || more) {
    std::size_t fields = k;
    if (more)
      for (const char* q = p; q; ++fields) {
        const char* tab = static_cast<const char*>(std::memchr(q, '\t', static_cast<std::size_t>(end - q)));
        q = tab ? tab + 1 : nullptr;
      }
    refuse_sample_fields(fields);
  }
  return true;
}

void VcfSource::refuse_sample_fields(std::size_t fields) const {
  runtime_error(path_text(path_) + ":" + std::to_string(line_number()) + ": the record has " + std::to_string(fields) +
                " sample fields, the header names " + std::to_string(sample_ids_.size()) + " samples");
}

bool VcfSource::next_row_all_columns(SiteInfo& site, std::vector<float>& values) {
  const char* end = nullptr;
  const char* p = next_record(site, end);
  if (!p) return false;
  values.clear();
  for (;;) {
#if defined(__SSE2__)
    for (float eight[8]; end - p >= 32 && eight_values(p, eight); p += 32)
      values.insert(values.end(), eight, eight + 8);
#endif
    const char* stop = sample_field_end(p, end);
    values.push_back(gt_value(p, static_cast<std::size_t>(stop - p)));
    if (stop == end) break;
    p = stop + 1;
  }
  return true;
}

namespace {

// The .bed code of a GT text a, sep, b when it is one of the nine diploid calls, else 4.
inline unsigned gt_bed_code(unsigned char a, unsigned char sep, unsigned char b) noexcept {
  // '0' is 0x30, '1' 0x31: (c | 1) == '1' holds for exactly those two.
  if ((a | 1u) != '1' || (b | 1u) != '1' || (sep != '/' && sep != '|')) return 4;
  const unsigned copies = (a & 1u) + (b & 1u);
  return copies + (copies != 0);  // 0 -> 00, 1 -> 10, 2 -> 11
}

inline unsigned bed_code_of_value(float v) noexcept { return v < 0.0f ? 1u : static_cast<unsigned>(v) + (v > 0.0f); }

#if defined(__SSE2__)
// The two .bed bytes of eight bare calls in 32 characters, or false when any is something else.
inline bool eight_calls(const char* p, std::uint8_t* out) noexcept {
  std::uint32_t x;
  if (!eight_call_bits(p, x)) return false;
  // Code 00, 10, 11 for 0, 1, 2 copies: high bit a | b, low bit a & b, at bits 4f + 1 and 4f.
  std::uint32_t w = ((x & (x >> 2)) & 0x11111111u) | (((x | (x >> 2)) & 0x11111111u) << 1);
  w = (w | (w >> 2)) & 0x0F0F0F0Fu;  // the 2-bit codes brought together, lowest first
  w = (w | (w >> 4)) & 0x00FF00FFu;
  w = (w | (w >> 8)) & 0x0000FFFFu;
  out[0] = static_cast<std::uint8_t>(w);
  out[1] = static_cast<std::uint8_t>(w >> 8);
  return true;
}
#endif

}  // namespace

bool VcfSource::next_row_bed(SiteInfo& site, std::vector<std::uint8_t>& packed, std::size_t& n_values,
                             std::string* id) {
  const char* end = nullptr;
  const char* p = next_record(site, end, id);
  if (!p) return false;
  // A record of b bytes from here holds at most b + 1 fields.
  packed.resize((static_cast<std::size_t>(end - p) + 4) / 4 + 1);
  std::uint8_t* out = packed.data();
  unsigned byte = 0, k = 0;  // codes in the byte being filled
  std::size_t n = 0;
  const auto put = [&](unsigned code) {
    byte |= code << (2 * k);
    ++n;
    if (++k == 4) {
      *out++ = static_cast<std::uint8_t>(byte);
      byte = 0;
      k = 0;
    }
  };
  for (;;) {
#if defined(__SSE2__)
    if (k == 0)
      for (; end - p >= 32 && eight_calls(p, out); p += 32, n += 8) out += 2;
#endif
    // Most fields are a bare call of three bytes: "0/1\t".
    if (end - p > 3) {
      const unsigned code = gt_bed_code(p[0], p[1], p[2]);
      if (code != 4 && p[3] == '\t') {
        put(code);
        p += 4;
        continue;
      }
    }
    const char* stop = sample_field_end(p, end);
    put(bed_code_of_value(gt_value(p, static_cast<std::size_t>(stop - p))));
    if (stop == end) break;
    p = stop + 1;
  }
  if (k) *out++ = static_cast<std::uint8_t>(byte);  // padding slots 00
  packed.resize(static_cast<std::size_t>(out - packed.data()));
  n_values = n;
  return true;
}

std::optional<GenotypeRow> next_vcf_row(VcfSource& source) { return next_source_row(source); }

std::uint64_t count_vcf_snps(const std::string& path) {
  auto reader = open_text_input(path);
  std::string line;
  std::uint64_t count = 0;
  while (read_line_or_fail(*reader, path, line, ErrorKind::OSError))
    if (!line.empty() && line[0] != '#' && !blank_line(line)) ++count;
  return count;
}

}  // namespace veskar::gfcore
