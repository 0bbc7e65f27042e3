/*
 * Reads HapMap genotype text. open_hmp skips blank and '#' lines, checks the header and keeps its
 * columns from the twelfth on as sample IDs. Each next_row call then turns one marker line into a
 * site and one dosage per sample. A line's allele pair comes from its alleles column through
 * hmp_allele_pair, which falls back to alleles_from_calls; each call, read by parse_hmp_call,
 * counts copies of the pair's second allele, or is -9 when missing or outside the pair.
 * count_hmp_snps makes its own pass, checking the header the same way.
 */
#include "io/gfcore/hapmap.hpp"

#include <algorithm>

#include "common/ascii_case.hpp"
#include "common/error.hpp"
#include "common/field_split.hpp"
#include "common/utf8.hpp"
#include "io/gfcore/text_input.hpp"

namespace veskar::gfcore {

namespace {

// The second allele given when only one is known: 'C' for 'A' and 'A' for any other letter, so the
// two never match.
char partner(char c) noexcept { return c == 'A' ? 'C' : 'A'; }
bool is_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// From each piece between the separators, the first base letter.
template <class Sep>
std::vector<char> first_bases_of_pieces(std::string_view s, Sep is_sep) {
  // taken is reset at each separator, so a piece gives at most one letter, and a piece with no
  // letter that is_acgt accepts gives none: "A/-" gives only 'A'.
  std::vector<char> out;
  bool taken = false;
  for (const char c : s) {
    if (is_sep(c)) {
      taken = false;
      continue;
    }
    if (!taken && is_acgt(c)) {
      out.push_back(c);
      taken = true;
    }
  }
  return out;
}

// Keeps every ASCII letter, bases or not, so callers check is_acgt themselves.
std::vector<char> letters_of(std::string_view s) {
  std::vector<char> out;
  for (const char c : s)
    if (is_letter(c)) out.push_back(c);
  return out;
}

}  // namespace

std::vector<std::string_view> split_hmp_line(std::string_view line) {
  std::vector<std::string_view> fields;
  split_tab_fields(trim_unicode_space_end(line), fields);
  // The fallback splits the untrimmed line by white space, so a space-separated line still yields
  // its columns.
  if (fields.size() < 12) split_whitespace_fields(line, fields);
  return fields;
}

std::optional<std::pair<char, char>> parse_hmp_call(std::string_view call) {
  const std::string_view t = trim_unicode_space(call);
  if (t.empty()) return std::nullopt;
  // Matching is on the upper-cased text, so "na" and "nn" are missing too.
  const std::string u = to_ascii_upper(t);
  static const char* const kMissing[] = {"-", ".", "N", "--", "NN", "NA", "./.", ".|."};
  for (const char* m : kMissing)
    if (u == m) return std::nullopt;
  // With '/' or '|', each piece gives its first base: "A/G" gives (A, G), while "A/-" leaves one
  // base and is missing.
  if (u.find_first_of("/|") != std::string::npos) {
    const auto b = first_bases_of_pieces(u, [](char c) { return c == '/' || c == '|'; });
    if (b.size() < 2) return std::nullopt;
    return std::make_pair(b[0], b[1]);
  }
  // Without separators only letters count, so "a g" reads as (A, G); a single letter is a
  // homozygote or a two-base IUPAC code, as "R" gives (A, G).
  const auto l = letters_of(u);
  if (l.size() == 1) {
    switch (l[0]) {
      case 'A':
      case 'C':
      case 'G':
      case 'T': return std::make_pair(l[0], l[0]);
      case 'K': return std::make_pair('G', 'T');
      case 'M': return std::make_pair('A', 'C');
      case 'R': return std::make_pair('A', 'G');
      case 'S': return std::make_pair('G', 'C');
      case 'W': return std::make_pair('A', 'T');
      case 'Y': return std::make_pair('C', 'T');
      default: return std::nullopt;
    }
  }
  // With two or more letters the first two are taken when both are bases: "AGT" gives (A, G), "AX"
  // is missing.
  if (l.size() >= 2 && is_acgt(l[0]) && is_acgt(l[1])) return std::make_pair(l[0], l[1]);
  return std::nullopt;
}

std::pair<char, char> alleles_from_calls(std::span<const std::string_view> calls) {
  char found[2];
  int n = 0;
  for (const auto call : calls) {
    const auto c = parse_hmp_call(call);
    if (!c) continue;
    for (const char x : {c->first, c->second}) {
      // Only the first letter can be repeated before the return, so one comparison suffices: calls
      // "CC", "CT" give C, skip C, skip C, then T, returning (C, T) without reading further calls.
      if (n == 1 && found[0] == x) continue;
      found[n++] = x;
      if (n == 2) return {found[0], found[1]};
    }
  }
  // When every readable call shows one letter, as only "GG", the pair is (G, A).
  if (n == 1) return {found[0], partner(found[0])};
  return {'A', 'C'};
}

std::pair<char, char> hmp_allele_pair(std::string_view alleles_field, std::span<const std::string_view> calls) {
  const std::string_view t = trim_unicode_space(alleles_field);
  // An empty alleles field leaves the choice wholly to the calls.
  if (t.empty()) return alleles_from_calls(calls);
  const std::string u = to_ascii_upper(t);
  std::vector<char> distinct;
  // Distinct first bases of the pieces: "A/G" gives (A, G), while "A/A" gives only A and falls
  // through.
  for (const char c : first_bases_of_pieces(u, [](char c) { return c == ',' || c == '/' || c == ';' || c == '|'; }))
    if (std::find(distinct.begin(), distinct.end(), c) == distinct.end()) distinct.push_back(c);
  if (distinct.size() >= 2) return {distinct[0], distinct[1]};
  const auto l = letters_of(u);
  // A lone base or two letters without separators: "T" gives (T, A), "AA" gives (A, C), "AG" gives
  // (A, G).
  if (l.size() == 1 && is_acgt(l[0])) return {l[0], partner(l[0])};
  if (l.size() == 2 && is_acgt(l[0]) && is_acgt(l[1])) return {l[0], l[1] == l[0] ? partner(l[0]) : l[1]};
  return alleles_from_calls(calls);
}

std::vector<std::string_view> hmp_header_fields(std::string_view line, const std::string& path,
                                                std::uint64_t line_number) {
  auto fields = split_hmp_line(line);
  if (fields.size() < 12) runtime_error("Malformed HapMap header: expected >=12 columns");
  // Any other table (a VCF record, a .bim) would read as chunks of missing calls.
  const std::string first = to_ascii_lower(fields[0]), second = to_ascii_lower(fields[1]);
  // Both names compare case-insensitively; only these two columns are checked, though the message
  // names four.
  if ((first != "rs#" && first != "rs") || second != "alleles")
    runtime_error(path_text(path) + ":" + std::to_string(line_number) + ": not a HapMap header: its columns begin '" +
                  std::string(fields[0]) + "', '" + std::string(fields[1]) +
                  "', expected 'rs#', 'alleles', 'chrom', 'pos'");
  return fields;
}

std::unique_ptr<HmpSource> open_hmp(const std::string& path, const SnpQcParams& qc) {
  auto s = std::unique_ptr<HmpSource>(new HmpSource());
  s->qc = qc;
  s->path_ = path;
  s->reader_ = open_text_input(path);
  std::string_view t;
  // Lines that are blank after trimming or begin with '#' are skipped; reaching the end before any
  // other line throws.
  for (;;) {
    if (!read_line_or_fail(*s->reader_, path, s->line_, ErrorKind::RuntimeError))
      runtime_error("No HapMap header found");
    t = trim_unicode_space(s->line_);
    if (!t.empty() && t[0] != '#') break;
  }
  const auto fields = hmp_header_fields(t, path, s->reader_->line_number());
  // Index 11 is the twelfth column, the first sample; hmp_header_fields has already required at
  // least 12 columns.
  for (std::size_t k = 11; k < fields.size(); ++k) s->sample_ids_.emplace_back(fields[k]);
  return s;
}

bool HmpSource::next_row(SiteInfo& site, float* values) {
  const std::size_t n = sample_ids_.size();
  while (!finished) {
    if (!read_line_or_fail(*reader_, path_, line_, ErrorKind::RuntimeError)) {
      // finished stays set, so later calls return false without reading.
      finished = true;
      break;
    }
    const std::string_view t = trim_unicode_space(line_);
    if (t.empty() || t[0] == '#') continue;
    const auto fields = split_hmp_line(t);
    // Lines with fewer than 11 fields are skipped silently; one with exactly 11 is a site whose
    // samples are all missing.
    if (fields.size() < 11) continue;
    site.chrom.assign(fields[2]);
    site.pos = parse_position(fields[3]);
    const std::span<const std::string_view> calls(fields.data() + 11, fields.size() - 11);
    // Every call on the line, including any beyond the n samples, takes part in choosing the pair.
    const auto [first, second] = hmp_allele_pair(fields[1], calls);
    site.ref_allele.assign(1, first);
    site.alt_allele.assign(1, second);
    for (std::size_t k = 0; k < n; ++k) {
      // A sample with no call on the line reads as "N", which is missing.
      const auto c = parse_hmp_call(k < calls.size() ? calls[k] : std::string_view("N"));
      const auto ok = [&](char x) { return x == first || x == second; };
      // With pair (A, G), "AG" gives 1, "GG" gives 2 and "AT" gives -9, since T is outside the
      // pair.
      if (!c || !ok(c->first) || !ok(c->second)) values[k] = -9.0f;
      else values[k] = static_cast<float>((c->first == second) + (c->second == second));
    }
    return true;
  }
  return false;
}

std::optional<GenotypeRow> next_hmp_row(HmpSource& source) { return next_source_row(source); }

std::uint64_t count_hmp_snps(const std::string& path) {
  auto reader = open_text_input(path);
  std::string line;
  bool header = false;
  std::uint64_t count = 0;
  // Read failures here are raised as OSError, not the RuntimeError of the row reader.
  while (read_line_or_fail(*reader, path, line, ErrorKind::OSError)) {
    // Only a '#' as the very first byte marks a comment here; blank lines are judged after
    // trimming.
    if ((!line.empty() && line[0] == '#') || trim_unicode_space(line).empty()) continue;
    if (header) {
      // Every later line that is not skipped counts, whatever its field count.
      ++count;
    } else {
      hmp_header_fields(trim_unicode_space(line), path, reader->line_number());
      header = true;
    }
  }
  if (!header) runtime_error("No HapMap header found in file");
  return count;
}

}  // namespace veskar::gfcore
