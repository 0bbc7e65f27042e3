/*
 * Builds the text and bytes of one site for VCF, HapMap, .bim and .bed output, appending to a
 * string the caller owns. Per-sample calls go through fixed-width cells: append_calls picks one of
 * four cells by the int8 value. The packed .bed path expands each byte into four VCF cells from a
 * table built once. The VCF ID, the .bim marker name and the HapMap rs# are all "{chrom}_{pos}"
 * from append_marker_name. Headers are fixed text, then the sample IDs, each after a TAB.
 */
#include "io/gfcore/site_lines.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "common/ascii_case.hpp"

namespace veskar::gfcore {

namespace {

// 24 bytes hold any int64 in decimal with its sign, which is at most 20 characters, so to_chars
// cannot run out of room.
void append_int(std::string& s, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

void append_marker_name(std::string& s, const SiteInfo& site) {
  s += site.chrom;
  s += '_';
  append_int(s, site.pos);
}

// Only the first character counts: for example, "ga" gives 'G' and "AT" gives 'A'. An empty allele
// or any other letter gives N.
char hmp_letter(const std::string& allele) noexcept {
  if (allele.empty()) return 'N';
  const char c = ascii_upper(allele[0]);
  return is_acgt(c) ? c : 'N';
}

// One fixed-width cell per sample (value 0, 1, 2, or anything else for missing), then "\n".
template <std::size_t W>
void append_calls(std::string& line, const Int8Chunk& chunk, std::size_t row, const char (&cells)[4][W]) {
  // The line is resized once and W bytes are written per sample in place. Cell 3 takes any value
  // outside 0..2, negatives included.
  const std::size_t at = line.size();
  line.resize(at + W * chunk.cols);
  char* out = line.data() + at;
  for (std::size_t j = 0; j < chunk.cols; ++j, out += W) {
    const std::int8_t v = chunk.at(row, j);
    std::memcpy(out, cells[(v >= 0 && v <= 2) ? v : 3], W);
  }
  line += '\n';
}

std::string header_line(std::string h, const std::vector<std::string>& sample_ids) {
  // Each ID follows its own TAB, so the fixed columns end with no trailing tab.
  for (const auto& id : sample_ids) (h += '\t') += id;
  h += '\n';
  return h;
}

}  // namespace

std::string vcf_header(const std::vector<std::string>& sample_ids, std::string_view extra_meta) {
  std::string h = "##fileformat=VCFv4.2\n";
  h += extra_meta;
  // extra_meta lands between the fileformat line and the FORMAT line, so it must end its own lines
  // with "\n".
  h += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  return header_line(std::move(h), sample_ids);
}

namespace {
// A VCF call by copies of ALT (0, 1, 2; 3 for missing), with the TAB before it.
constexpr char kGt[4][4] = {{'\t', '0', '/', '0'}, {'\t', '0', '/', '1'}, {'\t', '1', '/', '1'}, {'\t', '.', '/', '.'}};
}  // namespace

void append_vcf_site(std::string& line, const SiteInfo& s) {
  line += s.chrom;
  line += '\t';
  append_int(line, s.pos);
  line += '\t';
  append_marker_name(line, s);
  ((((line += '\t') += s.ref_allele) += '\t') += s.alt_allele) += "\t.\tPASS\t.\tGT";
}

void append_vcf_line(std::string& line, const SiteInfo& s, const Int8Chunk& chunk, std::size_t row) {
  append_vcf_site(line, s);
  append_calls(line, chunk, row, kGt);
}

void append_vcf_packed_calls(std::string& line, const std::uint8_t* row, std::size_t n) {
  // The calls of every .bed byte (four samples, lowest pair first) as one 16-byte piece.
  static const auto kByteCalls = [] {
    constexpr int kCallOfCode[4] = {0, 3, 1, 2};  // 00, 01 missing, 10, 11
    // Entry b holds the calls of its four 2-bit codes, lowest bits first. For example, byte 0xE4
    // has codes 00, 01, 10, 11 and gives "\t0/0\t./.\t0/1\t1/1".
    std::array<std::array<char, 16>, 256> t{};
    for (int b = 0; b < 256; ++b)
      for (int k = 0; k < 4; ++k) std::memcpy(&t[b][4 * k], kGt[kCallOfCode[(b >> (2 * k)) & 3]], 4);
    return t;
  }();
  const std::size_t at = line.size();
  // The line needs four bytes per sample plus the newline.
  line.resize(at + 4 * n + 1);
  char* out = line.data() + at;
  const std::size_t full = n / 4;
  for (std::size_t b = 0; b < full; ++b, out += 16) std::memcpy(out, kByteCalls[row[b]].data(), 16);
  // Only the first n % 4 calls of the last byte are copied, so padding codes never print.
  if (const std::size_t rest = n % 4) {
    std::memcpy(out, kByteCalls[row[full]].data(), 4 * rest);
    out += 4 * rest;
  }
  *out = '\n';
}

void append_bim_line(std::string& line, const SiteInfo& s) {
  (line += s.chrom) += '\t';
  append_marker_name(line, s);
  line += "\t0\t";
  append_int(line, s.pos);
  ((((line += '\t') += s.ref_allele) += '\t') += s.alt_allele) += '\n';
}

void pack_bed_row(const Int8Chunk& chunk, std::size_t row, std::uint8_t* out) {
  // 2-bit code of every int8 value: 0 -> 00, 1 -> 10, 2 -> 11, anything else 01 (missing).
  static constexpr auto kCode = [] {
    std::array<std::uint8_t, 256> t{};
    // The table is indexed by the value's byte, so -1 (byte 255) maps to missing like any other
    // value outside 0..2.
    for (int v = 0; v < 256; ++v) t[v] = v == 0 ? 0b00 : v == 1 ? 0b10 : v == 2 ? 0b11 : 0b01;
    return t;
  }();
  const auto code = [&](std::size_t j) -> unsigned { return kCode[static_cast<std::uint8_t>(chunk.at(row, j))]; };
  const std::size_t n = chunk.cols, full = n / 4;
  for (std::size_t b = 0; b < full; ++b) {
    const std::size_t j = 4 * b;
    // Sample 4b takes the low two bits and sample 4b+3 the high two.
    out[b] = static_cast<std::uint8_t>(code(j) | (code(j + 1) << 2) | (code(j + 2) << 4) | (code(j + 3) << 6));
  }
  if (n % 4) {
    unsigned byte = 0;  // padding slots hold 00, as plink writes them
    for (std::size_t j = 4 * full; j < n; ++j) {
      const unsigned shift = 2 * (j & 3);
      // Pairs with no sample stay 00. For example, 5 samples give one full byte, then a last byte
      // holding only sample 4's code in bits 0-1.
      byte = (byte & ~(3u << shift)) | (code(j) << shift);
    }
    out[full] = static_cast<std::uint8_t>(byte);
  }
}

std::string hmp_header(const std::vector<std::string>& sample_ids) {
  return header_line("rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode",
                     sample_ids);
}

void append_hmp_line(std::string& line, const SiteInfo& s, const Int8Chunk& chunk, std::size_t row) {
  const char r = hmp_letter(s.ref_allele);
  char a = hmp_letter(s.alt_allele);
  // An alt equal to the ref is replaced by another letter. For example, ref N with alt N gives
  // "N/A", and ref A with alt A gives "A/C".
  if (a == r) a = r == 'A' ? 'C' : 'A';
  append_marker_name(line, s);
  line += '\t';
  line += r;
  line += '/';
  line += a;
  line += '\t';
  line += s.chrom;
  line += '\t';
  append_int(line, s.pos);
  line += "\t+\t.\t.\t.\t.\t.\t.";
  // The cells for 0, 1 and 2 copies and for missing, each with its leading TAB, so W is 3.
  const char calls[4][3] = {{'\t', r, r}, {'\t', r, a}, {'\t', a, a}, {'\t', 'N', 'N'}};
  append_calls(line, chunk, row, calls);
}

}  // namespace veskar::gfcore
