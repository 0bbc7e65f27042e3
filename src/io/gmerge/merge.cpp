#include "io/gmerge/merge.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "common/ascii_case.hpp"
#include "common/bed_codes.hpp"
#include "common/error.hpp"
#include "common/os_error.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/site_info.hpp"
#include "io/gmerge/chrom_key.hpp"
#include "io/gmerge/site_source.hpp"
#include "io/gmerge/site_writer.hpp"

namespace veskar::gmerge {

namespace {

char complement(char c) noexcept {
  switch (c) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    default: return 'C';
  }
}

bool mirrored(AlleleAlignment a) noexcept {
  return a == AlleleAlignment::Swapped || a == AlleleAlignment::ComplementSwapped;
}

bool has_comma(std::string_view s) noexcept { return s.find(',') != std::string_view::npos; }

// "D" + ASCII digits + "_" + anything: already carries an input prefix.
bool has_input_prefix(std::string_view id) noexcept {
  if (id.size() <= 2 || id[0] != 'D') return false;
  std::size_t i = 1;
  while (i < id.size() && id[i] >= '0' && id[i] <= '9') ++i;
  return i > 1 && i < id.size() && id[i] == '_';
}

// The (chromosome text, position) pairs written so far. With sorted inputs the positions
// of one chromosome arrive in order, so they are kept as a sorted vector (4 bytes a marker);
// positions met out of order go to a hash set.
class WrittenSites {
 public:
  bool contains(const std::string& chrom, std::int32_t pos) {
    const Chrom& c = chrom_of(chrom);
    return std::binary_search(c.in_order.begin(), c.in_order.end(), pos) || c.out_of_order.contains(pos);
  }
  void insert(const std::string& chrom, std::int32_t pos) {
    Chrom& c = chrom_of(chrom);
    if (c.in_order.empty() || pos > c.in_order.back()) c.in_order.push_back(pos);
    else c.out_of_order.insert(pos);
  }

 private:
  struct Chrom {
    std::vector<std::int32_t> in_order;
    std::unordered_set<std::int32_t> out_of_order;
  };
  Chrom& chrom_of(const std::string& chrom) {
    if (last_ && last_name_ == chrom) return *last_;
    last_ = &chroms_[chrom];
    last_name_ = chrom;
    return *last_;
  }
  std::unordered_map<std::string, Chrom> chroms_;  // node-based: pointers stay valid
  Chrom* last_ = nullptr;
  std::string last_name_;
};

// One input during the walk: its current row (if any) and that row's sort key.
struct Cursor {
  SiteSource input;
  gfcore::GenotypeRow row;
  const std::uint8_t* packed = nullptr;  // a PLINK row's .bed bytes (row.values unused)
  bool has_row = false;
  ChromKey key;
  std::string key_chrom;  // the chromosome text key was computed for
  bool key_valid = false;

  void advance() {
    has_row = next_site_packed(input, row, packed);
    if (has_row && (!key_valid || key_chrom != row.site.chrom)) {
      key = chromosome_sort_key(row.site.chrom);
      key_chrom = row.site.chrom;
      key_valid = true;
    }
  }
  bool before(const Cursor& o) const {
    if (auto c = key <=> o.key; c != 0) return c < 0;
    return row.site.pos < o.row.site.pos;
  }
};

// Values are classified by their bits, so that the loops over samples are integer loops the
// compiler vectorises. Our sources give only 0, 1, 2 and -9; a row holding any other value
// (a fraction, -0, NaN) is done again value by value, exactly as the rule says.
constexpr std::uint32_t kOneBits = 0x3F800000u, kTwoBits = 0x40000000u;
inline std::uint32_t float_bits(float v) noexcept { return std::bit_cast<std::uint32_t>(v); }
// Below zero: -0 and NaN excluded.
inline int negative_bits(std::uint32_t b) noexcept { return (b > 0x80000000u) & (b <= 0xFF800000u); }

// Adds a row's calls (values >= 0), mirrored to 2 - v when asked, to sum and count.
void add_calls(const std::vector<float>& values, bool mirror, double& sum, std::uint64_t& count) {
  const float* v = values.data();
  const std::size_t n = values.size();
  std::uint64_t called = 0, total = 0, other = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t b = float_bits(v[i]);
    const std::uint64_t is0 = b == 0, is1 = b == kOneBits, is2 = b == kTwoBits, call = is0 | is1 | is2;
    called += call;
    total += is1 + 2 * is2;
    other += (call | negative_bits(b)) ^ 1;
  }
  if (other == 0) {
    sum += static_cast<double>(mirror ? 2 * called - total : total);
    count += called;
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!(v[i] >= 0.0f)) continue;
    sum += mirror ? 2.0 - v[i] : v[i];
    ++count;
  }
}

// The codes of one aligned row: a value v >= 0 becomes 2 - v when mirrored, then 2 - v
// again under flip, then dosage_to_code; a negative one -9.
void row_codes(const std::vector<float>& values, bool mirror, bool flip, std::int8_t* out) {
  const float* v = values.data();
  const std::size_t n = values.size();
  const bool turn = mirror != flip;
  const int c0 = turn ? 2 : 0, c2 = turn ? 0 : 2;
  std::uint64_t other = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Branch-free: genotypes are random, a branch per value would mispredict.
    const std::uint32_t b = float_bits(v[i]);
    const int is0 = b == 0, is1 = b == kOneBits, is2 = b == kTwoBits, call = is0 | is1 | is2;
    out[i] = static_cast<std::int8_t>(is0 * c0 + is1 + is2 * c2 - 9 * (call ^ 1));
    other += static_cast<std::uint64_t>((call | negative_bits(b)) ^ 1);
  }
  if (other == 0) return;
  for (std::size_t i = 0; i < n; ++i) {
    float x = v[i];
    if (x < 0.0f) {
      out[i] = -9;
      continue;
    }
    if (mirror) x = 2.0f - x;
    if (flip) x = 2.0f - x;
    out[i] = dosage_to_code(x);
  }
}

// A packed PLINK row as the merge sees it: its calls and ALT copies, the latter counted for
// the other allele when turned (2 per call minus the copies).
struct PackedCalls {
  std::uint64_t called = 0, copies = 0;
  std::uint64_t alt(bool turn) const noexcept { return turn ? 2 * called - copies : copies; }
};
PackedCalls packed_calls(const std::uint8_t* row, std::size_t n) noexcept {
  const BedCodeCounts c = count_bed_codes(row, n);
  return {n - c.missing, c.het + 2 * c.hom_alt};
}

constexpr std::uint64_t kLowPairs = 0x5555555555555555ull;

// 2-bit codes of 32 calls with the other allele counted: 00 <-> 11, 01 and 10 kept.
inline std::uint64_t turn_codes(std::uint64_t w) noexcept {
  const std::uint64_t same = ~(w ^ (w >> 1)) & kLowPairs;
  return w ^ (same | (same << 1));
}

// Builds one output .bed row by appending the 2-bit codes of each input in turn (lowest pair
// first); finish() leaves the last byte's free slots 00. The buffer needs 8 bytes of room
// beyond the row.
class PackedRowBuilder {
 public:
  explicit PackedRowBuilder(std::uint8_t* out) : out_(out) {}

  // n calls of a .bed row (its padding ignored), turned when asked. Identical codes: a call
  // counted as 0, 1, 2 copies keeps 00, 10, 11 and a missing one 01.
  void append_packed(const std::uint8_t* row, std::size_t n, bool turn) noexcept {
    const std::size_t words = n / 32, rest = n % 32;
    for (std::size_t k = 0; k < words; ++k) {
      std::uint64_t w;
      std::memcpy(&w, row + 8 * k, 8);
      put(turn ? turn_codes(w) : w, 64);
    }
    if (rest) {
      std::uint64_t w = 0;
      std::memcpy(&w, row + 8 * words, (rest + 3) / 4);
      if (turn) w = turn_codes(w);
      put(w & ((std::uint64_t{1} << (2 * rest)) - 1), static_cast<unsigned>(2 * rest));
    }
  }
  // n missing calls (01).
  void append_missing(std::size_t n) noexcept {
    for (; n >= 32; n -= 32) put(kLowPairs, 64);
    if (n) put(kLowPairs & ((std::uint64_t{1} << (2 * n)) - 1), static_cast<unsigned>(2 * n));
  }
  // Codes 0, 1, 2 (copies of ALT) and anything else missing.
  void append_codes(const std::int8_t* codes, std::size_t n) noexcept {
    while (n > 0) {
      const std::size_t k = std::min<std::size_t>(n, 32);
      std::uint64_t w = 0;
      for (std::size_t j = 0; j < k; ++j) {
        const std::int8_t c = codes[j];
        const std::uint64_t bits = c == 0 ? 0u : c == 1 ? 2u : c == 2 ? 3u : 1u;
        w |= bits << (2 * j);
      }
      put(w, static_cast<unsigned>(2 * k));
      codes += k;
      n -= k;
    }
  }
  // Pads the last byte with 01 slots and stores what is left; the row's length in bytes.
  std::size_t finish() noexcept {
    if (const unsigned used = static_cast<unsigned>(bits_ % 8); used) put(0, 8 - used);
    std::memcpy(out_ + done_, &acc_, 8);
    return done_ + (bits_ % 64) / 8;
  }

 private:
  // Appends the low `count` bits of w (count even, 2 to 64; higher bits zero).
  void put(std::uint64_t w, unsigned count) noexcept {
    const unsigned have = static_cast<unsigned>(bits_ % 64);
    acc_ |= w << have;
    if (have + count >= 64) {
      std::memcpy(out_ + done_, &acc_, 8);
      done_ += 8;
      acc_ = have ? w >> (64 - have) : 0;
    }
    bits_ += count;
  }
  std::uint8_t* out_;
  std::uint64_t acc_ = 0;
  std::size_t bits_ = 0, done_ = 0;
};

// The codes of a packed PLINK row for a text output: 0, 1, 2 copies (of the other allele when
// turned) and -9 for a missing call.
void packed_row_codes(const std::uint8_t* row, std::size_t n, bool turn, std::int8_t* out) noexcept {
  const std::int8_t code[4] = {static_cast<std::int8_t>(turn ? 2 : 0), -9, 1, static_cast<std::int8_t>(turn ? 0 : 2)};
  for (std::size_t j = 0; j < n; ++j) out[j] = code[bed_code(row, j)];
}

}  // namespace

std::optional<std::pair<char, char>> merge_allele_check(std::string_view ref, std::string_view alt) noexcept {
  if (ref.size() != 1 || alt.size() != 1) return std::nullopt;
  const char r = ascii_upper(ref[0]), a = ascii_upper(alt[0]);
  if (!gfcore::is_acgt(r) || !gfcore::is_acgt(a) || r == a) return std::nullopt;
  return std::make_pair(r, a);
}

AlleleAlignment align_alleles(std::pair<char, char> row, char ref, char alt) noexcept {
  const auto [r, a] = row;
  if (r == ref && a == alt) return AlleleAlignment::Same;
  if (r == alt && a == ref) return AlleleAlignment::Swapped;
  const char cr = complement(r), ca = complement(a);
  if (cr == ref && ca == alt) return AlleleAlignment::Complement;
  if (cr == alt && ca == ref) return AlleleAlignment::ComplementSwapped;
  return AlleleAlignment::Unaligned;
}

std::vector<std::string> merge_sample_names(const std::vector<std::vector<std::string>>& ids, bool sample_prefix) {
  std::vector<std::string> names;
  std::unordered_set<std::string> used;
  // Per name, the suffix number to try next: every smaller one is taken already (names are
  // only ever added), so a name repeated n times costs n look-ups, not n^2.
  std::unordered_map<std::string, std::uint64_t> next_dup;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    for (const std::string& id : ids[k]) {
      std::string name;
      if (sample_prefix && !has_input_prefix(id)) {
        name = std::to_string(k + 1);
        name.insert(0, 1, 'D');
        (name += '_') += id;
      } else {
        name = id;
      }
      if (used.contains(name)) {
        std::uint64_t& j = next_dup.try_emplace(name, 2).first->second;
        for (;; ++j) {
          std::string candidate = name + "__dup" + std::to_string(j);
          if (!used.contains(candidate)) {
            name = std::move(candidate);
            ++j;
            break;
          }
        }
      }
      used.insert(name);
      names.push_back(std::move(name));
    }
  }
  return names;
}

namespace {

// The stages of run_merge, in its order.

// The argument checks, in the order their errors are raised; the output format.
OutFormat check_merge_options(const MergeOptions& o) {
  if (o.inputs.size() < 2) value_error("inputs must contain at least 2 items");
  const OutFormat format = resolve_out_format(o.out, o.out_fmt);
  if (!(o.maf >= 0.0 && o.maf <= 0.5)) value_error("maf must be within [0, 0.5]");
  if (!(o.geno >= 0.0 && o.geno <= 1.0)) value_error("geno must be within [0, 1]");
  for (std::size_t k = 0; k < o.inputs.size(); ++k) check_no_nul(o.inputs[k], "inputs[" + std::to_string(k) + "]");
  check_no_nul(o.out, "out");
  return format;
}

// Every input opened, in order, before any row is read; an output that would overwrite one of
// their files is refused.
std::vector<Cursor> open_merge_inputs(const MergeOptions& o, OutFormat format) {
  const std::size_t n_inputs = o.inputs.size();
  std::vector<Cursor> in(n_inputs);
  std::vector<std::string> input_files;
  for (std::size_t k = 0; k < n_inputs; ++k) {
    in[k].input = open_site_source(o.inputs[k]);
    for (auto& f : site_source_files(in[k].input)) input_files.push_back(std::move(f));
  }
  check_output_not_input(format, o.out, input_files);
  return in;
}

struct MergeStart {
  MergeStatsRecord st;
  std::vector<SampleEntry> samples;
};

// The record's fields known before the walk, its per-input counters at zero, and the output
// samples under their merged names.
MergeStart start_stats(const MergeOptions& o, OutFormat format, const std::vector<Cursor>& in) {
  const std::size_t n_inputs = in.size();
  MergeStart start;
  MergeStatsRecord& st = start.st;
  st.n_inputs = n_inputs;
  st.out_fmt = out_format_name(format);
  st.out = o.out;
  std::vector<std::vector<std::string>> ids(n_inputs);
  for (std::size_t k = 0; k < n_inputs; ++k) {
    ids[k] = in[k].input.sample_ids;
    st.sample_counts.push_back(ids[k].size());
  }
  std::vector<SampleEntry>& samples = start.samples;
  for (std::string& name : merge_sample_names(ids, o.sample_prefix)) samples.push_back({"0", std::move(name)});
  st.n_samples_total = samples.size();
  st.per_input_present_sites.assign(n_inputs, 0);
  st.per_input_unaligned_sites.assign(n_inputs, 0);
  st.per_input_absent_sites.assign(n_inputs, 0);
  return start;
}

// A sample's family and individual ID as one key (fields never hold a TAB).
std::string family_key(std::string_view fid, std::string_view iid) {
  std::string key(fid);
  (key += '\t') += iid;
  return key;
}

// The six columns of a PLINK input's .fam, which must list the samples the input was opened
// with; a failure is the merge's RuntimeError.
std::array<TextColumn, 6> fam_columns(const SiteSource& input) {
  const std::string path = input.path + ".fam";
  std::array<TextColumn, 6> fam;
  try {
    fam = gfcore::read_fam_columns(path);
  } catch (const BoundaryError& e) {
    reword(e, ErrorKind::RuntimeError, e.message());
  }
  bool same = fam[1].size() == input.sample_ids.size();
  for (std::size_t i = 0; same && i < fam[1].size(); ++i) same = fam[1][i] == input.sample_ids[i];
  if (!same) runtime_error(path_text(path) + ": the file changed while it was read");
  return fam;
}

// The .fam fields of a PLINK output's samples, from the input that holds each: a PLINK input's
// family, parents, sex and phenotype, a parent who is a sample of that input and family under
// the name the sample has in the output. A VCF or HapMap sample has none: family "0" (as plink2
// imports a VCF), parents, sex and phenotype unknown. A sample (family and individual ID) that
// two PLINK inputs hold must have the same fields in both: RuntimeError "{path}: family {fid}
// sample {iid} has {field} {value}, but {other path} gives {value}" otherwise.
void take_fam_fields(const std::vector<Cursor>& in, std::vector<SampleEntry>& samples) {
  struct FirstCopy {
    std::string path;
    std::array<std::string, 4> fields;  // father, mother, sex, phenotype as written
  };
  static constexpr const char* kFieldNames[4] = {"father", "mother", "sex", "phenotype"};
  std::unordered_map<std::string, FirstCopy> first;
  std::size_t at = 0;
  for (const Cursor& c : in) {
    const std::size_t n = c.input.n_samples();
    if (c.input.kind == SiteSourceKind::Plink) {
      const std::array<TextColumn, 6> fam = fam_columns(c.input);
      const std::string path = c.input.path + ".fam";
      std::unordered_map<std::string, std::string_view> out_name;  // the input's samples by family key
      for (std::size_t i = 0; i < n; ++i)
        out_name.emplace(family_key(fam[0][i], fam[1][i]), samples[at + i].individual_id);
      const auto parent = [&](std::string_view fid, std::string_view id) {
        const auto it = id == "0" ? out_name.end() : out_name.find(family_key(fid, id));
        return std::string(it == out_name.end() ? id : it->second);
      };
      for (std::size_t i = 0; i < n; ++i) {
        const std::array<std::string, 4> fields{std::string(fam[2][i]), std::string(fam[3][i]), std::string(fam[4][i]),
                                                std::string(fam[5][i])};
        const auto [it, fresh] = first.try_emplace(family_key(fam[0][i], fam[1][i]), FirstCopy{path, fields});
        for (std::size_t f = 0; !fresh && f < fields.size(); ++f)
          if (fields[f] != it->second.fields[f])
            runtime_error(path_text(path) + ": family " + std::string(fam[0][i]) + " sample " + std::string(fam[1][i]) +
                          " has " + kFieldNames[f] + " " + fields[f] + ", but " + path_text(it->second.path) +
                          " gives " + it->second.fields[f]);
        SampleEntry& s = samples[at + i];
        s.family_id = fam[0][i];
        s.father = parent(fam[0][i], fam[2][i]);
        s.mother = parent(fam[0][i], fam[3][i]);
        s.sex = fields[2];
        s.phenotype = fields[3];
      }
    }
    at += n;
  }
}

// The walk, one marker at a time, over inputs that have each read their first row; holds the
// scratch every marker reuses.
class SiteMerger {
 public:
  SiteMerger(std::vector<Cursor>& in, const MergeOptions& o, OutFormat format, SiteWriter& writer, MergeStatsRecord& st)
      : in_(in), o_(o), packed_out_(format == OutFormat::Plink), writer_(writer), st_(st) {
    codes_.reserve(st_.n_samples_total);
  }

  // Merges the next marker and moves past it; false once every input is done.
  bool merge_next() {
    if (!pick()) return false;
    match();
    if (const std::optional<std::pair<char, char>> alleles = choose_alleles()) {
      char ref = alleles->first, alt = alleles->second;
      const bool flip = align_and_flip(ref, alt);
      const std::size_t n_codes = size_row();
      PackedRowBuilder builder(out_row_.data());
      const RowCalls calls = build_row(flip, builder);
      if (keep_site(n_codes, calls)) write_site(ref, alt, n_codes, builder);
    }
    advance();
    return true;
  }

 private:
  struct RowCalls {
    std::uint64_t called = 0, alt_copies = 0;
  };

  std::size_t n_inputs() const noexcept { return in_.size(); }
  const gfcore::SiteInfo& site() const noexcept { return in_[pick_].row.site; }

  // The input whose row comes first, counted as a marker of the union; false when none has one.
  bool pick() {
    pick_ = n_inputs();
    for (std::size_t k = 0; k < n_inputs(); ++k)
      if (in_[k].has_row && (pick_ == n_inputs() || in_[k].before(in_[pick_]))) pick_ = k;
    if (pick_ == n_inputs()) return false;
    ++st_.n_sites_union_seen;
    return true;
  }

  // The inputs whose row has the picked row's chromosome text and position.
  void match() {
    const gfcore::SiteInfo& s = site();
    matched_.clear();
    for (std::size_t k = 0; k < n_inputs(); ++k) {
      is_matched_[k] = in_[k].has_row && in_[k].row.site.pos == s.pos && in_[k].row.site.chrom == s.chrom;
      if (is_matched_[k]) matched_.push_back(k);
    }
  }

  // REF and ALT from the first matched record that is a biallelic SNP; the refused
  // records before it are counted.
  std::optional<std::pair<char, char>> choose_alleles() {
    std::optional<std::pair<char, char>> alleles;
    for (const std::size_t k : matched_) {
      const gfcore::SiteInfo& s = in_[k].row.site;
      alleles = merge_allele_check(s.ref_allele, s.alt_allele);
      if (alleles) break;
      if (has_comma(s.ref_allele) || has_comma(s.alt_allele)) ++st_.n_sites_dropped_multiallelic;
      else ++st_.n_sites_dropped_non_snp;
    }
    return alleles;
  }

  // Each matched input aligned onto (ref, alt) and its calls counted; ref and alt swapped, and
  // true returned, when ALT is the major allele over them all.
  bool align_and_flip(char& ref, char& alt) {
    double sum = 0.0;
    std::uint64_t count = 0;
    for (const std::size_t k : matched_) {
      const gfcore::SiteInfo& s = in_[k].row.site;
      const auto pair = merge_allele_check(s.ref_allele, s.alt_allele);
      align_[k] = pair ? align_alleles(*pair, ref, alt) : AlleleAlignment::Unaligned;
      if (align_[k] == AlleleAlignment::Unaligned) continue;
      if (in_[k].packed) {
        calls_[k] = packed_calls(in_[k].packed, st_.sample_counts[k]);
        sum += static_cast<double>(calls_[k].alt(mirrored(align_[k])));
        count += calls_[k].called;
      } else {
        add_calls(in_[k].row.values, mirrored(align_[k]), sum, count);
      }
    }
    const bool flip = count > 0 && sum / (2.0 * static_cast<double>(count)) > 0.5;
    if (flip) std::swap(ref, alt);
    return flip;
  }

  // The output row's length in codes, its buffer sized for it. A VCF row brings as many codes
  // as its record has sample columns.
  std::size_t size_row() {
    std::size_t n_codes = 0;
    for (std::size_t k = 0; k < n_inputs(); ++k)
      n_codes += is_matched_[k] && align_[k] != AlleleAlignment::Unaligned && !in_[k].packed ? in_[k].row.values.size()
                                                                                             : st_.sample_counts[k];
    if (packed_out_) {
      out_row_.resize(n_codes / 4 + 1 + 8);
    } else {
      codes_.resize(n_codes);
    }
    return n_codes;
  }

  // Codes input by input, each input counted present, absent or unaligned. A PLINK output row
  // is built packed, a PLINK input's row copied into it as it stands (turned when its counted
  // allele is not ALT).
  RowCalls build_row(bool flip, PackedRowBuilder& builder) {
    std::int8_t* out = codes_.data();
    RowCalls calls;
    for (std::size_t k = 0; k < n_inputs(); ++k) {
      const std::size_t n_k = st_.sample_counts[k];
      const bool unaligned = is_matched_[k] && align_[k] == AlleleAlignment::Unaligned;
      if (is_matched_[k]) ++st_.per_input_present_sites[k];
      else ++st_.per_input_absent_sites[k];
      if (unaligned) ++st_.per_input_unaligned_sites[k];
      if (!is_matched_[k] || unaligned) {
        if (packed_out_) builder.append_missing(n_k);
        else out = std::fill_n(out, n_k, std::int8_t{-9});
        continue;
      }
      const bool mirror = mirrored(align_[k]);
      if (in_[k].packed) {
        const bool turn = mirror != flip;
        calls.called += calls_[k].called;
        calls.alt_copies += calls_[k].alt(turn);
        if (packed_out_) {
          builder.append_packed(in_[k].packed, n_k, turn);
        } else {
          packed_row_codes(in_[k].packed, n_k, turn, out);
          out += n_k;
        }
        continue;
      }
      append_values(in_[k].row.values, mirror, flip, builder, out, calls);
    }
    return calls;
  }

  // A row of values as codes: written at out for a VCF output (out moves past them), through
  // the scratch into the builder for a PLINK one.
  void append_values(const std::vector<float>& values, bool mirror, bool flip, PackedRowBuilder& builder,
                     std::int8_t*& out, RowCalls& calls) {
    const std::size_t n_row = values.size();
    std::int8_t* c = out;
    if (packed_out_) {
      row_codes_scratch_.resize(n_row);
      c = row_codes_scratch_.data();
    }
    row_codes(values, mirror, flip, c);
    for (std::size_t i = 0; i < n_row; ++i) {
      const std::uint64_t is1 = c[i] == 1, is2 = c[i] == 2;
      calls.called += (c[i] == 0) | is1 | is2;
      calls.alt_copies += is1 + 2 * is2;
    }
    if (packed_out_) builder.append_codes(c, n_row);
    else out += n_row;
  }

  // The missing-rate filter, then the minor-allele-frequency one; a dropped marker is counted.
  bool keep_site(std::size_t n_codes, const RowCalls& calls) {
    const double n = static_cast<double>(n_codes);
    const double missing_rate = n_codes == 0 ? 1.0 : 1.0 - static_cast<double>(calls.called) / n;
    bool keep = true;
    if (missing_rate > o_.geno) {
      ++st_.n_sites_dropped_geno;
      keep = false;
    } else if (o_.maf > 0.0) {
      const double p =
          calls.called == 0 ? 0.0 : static_cast<double>(calls.alt_copies) / (2.0 * static_cast<double>(calls.called));
      const double maf = p <= 0.5 ? p : 1.0 - p;
      if (maf < o_.maf) {
        ++st_.n_sites_dropped_maf;
        keep = false;
      }
    }
    return keep;
  }

  // The row, unless a row of its chromosome text and position was written already.
  void write_site(char ref, char alt, std::size_t n_codes, PackedRowBuilder& builder) {
    const gfcore::SiteInfo& s = site();
    if (written_.contains(s.chrom, s.pos)) return;
    const char r[1] = {ref}, a[1] = {alt};
    if (packed_out_) {
      builder.finish();
      writer_.write_packed_row(s, std::string_view(r, 1), std::string_view(a, 1), n_codes, out_row_.data());
    } else {
      writer_.write_row(s, std::string_view(r, 1), std::string_view(a, 1), codes_);
    }
    written_.insert(s.chrom, s.pos);
    ++st_.n_sites_written;
  }

  // site() refers to a matched row: the picked input advances last.
  void advance() {
    for (const std::size_t k : matched_)
      if (k != pick_) in_[k].advance();
    in_[pick_].advance();
  }

  std::vector<Cursor>& in_;
  const MergeOptions& o_;
  const bool packed_out_;
  SiteWriter& writer_;
  MergeStatsRecord& st_;
  std::size_t pick_ = 0;

  WrittenSites written_;
  std::vector<std::size_t> matched_;
  std::vector<AlleleAlignment> align_ = std::vector<AlleleAlignment>(n_inputs(), AlleleAlignment::Unaligned);
  std::vector<bool> is_matched_ = std::vector<bool>(n_inputs(), false);
  std::vector<std::int8_t> codes_, row_codes_scratch_;
  std::vector<std::uint8_t> out_row_;
  std::vector<PackedCalls> calls_ = std::vector<PackedCalls>(n_inputs());
};

}  // namespace

MergeStatsRecord run_merge(const MergeOptions& o) {
  const OutFormat format = check_merge_options(o);
  std::vector<Cursor> in = open_merge_inputs(o, format);
  auto [st, samples] = start_stats(o, format, in);
  if (format == OutFormat::Plink) take_fam_fields(in, samples);

  auto writer = open_site_writer(format, o.out, samples);
  for (Cursor& c : in) c.advance();
  SiteMerger merger(in, o, format, *writer, st);
  while (merger.merge_next()) {
  }
  writer->finish();
  return std::move(st);
}

}  // namespace veskar::gmerge
