#include "io/gwasio/gwas_table.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "common/ascii_case.hpp"
#include "common/error.hpp"
#include "common/field_split.hpp"
#include "common/number_text.hpp"
#include "common/utf8.hpp"
#include "io/gfcore/line_reader.hpp"
#include "io/gfcore/read_ahead.hpp"
#include "io/gfcore/text_input.hpp"

namespace veskar::gwasio {

namespace {

enum class Delimiter { Tab, Comma, Whitespace };

// The fields of a line whose trimmed form is `trimmed`. A TAB or comma line is cut before any
// trimming but that of its line end, so that an empty first field stays a field (trimming the
// line would shift every column of the row); callers trim each field.
void split_gwas_line(std::string_view line, std::string_view trimmed, Delimiter d, std::vector<std::string_view>& out,
                     std::size_t limit = static_cast<std::size_t>(-1)) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  switch (d) {
    case Delimiter::Tab: return split_char_fields(line, '\t', out, limit);
    case Delimiter::Comma: return split_char_fields(line, ',', out, limit);
    case Delimiter::Whitespace: return split_whitespace_fields(trimmed, out);
  }
}

// The first candidate equal to some key wins, with its leftmost column.
std::optional<std::size_t> find_column(const std::vector<std::string>& keys, const std::vector<std::string>& cands) {
  for (const auto& c : cands) {
    const std::string want = to_ascii_lower(c);
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == want) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string normalize_header_name(std::string_view cell) {
  std::string_view s = trim_unicode_space(cell);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (s.starts_with(kBom)) s.remove_prefix(kBom.size());
  return to_ascii_lower(s);
}

GwasTriplet load_gwas_triplet(const std::string& path, const std::vector<std::string>& chrom_candidates,
                              const std::vector<std::string>& pos_candidates,
                              const std::vector<std::string>& p_candidates, const GwasBlockSink& sink) {
  const std::string shown = utf8_lossy(path);
  std::unique_ptr<gfcore::LineReader> reader;
  try {
    auto bytes = gfcore::read_ahead_bytes(gfcore::open_text_bytes(path));
    reader = std::make_unique<gfcore::LineReader>(std::move(bytes), 8192);
  } catch (const gfcore::TextReadError& e) {
    reword(e, ErrorKind::RuntimeError, "failed to open " + shown + ": " + e.message());
  }
  std::string_view line;
  auto next_line = [&]() -> bool {
    try {
      return reader->read_line(line);
    } catch (const gfcore::TextReadError& e) {
      reword(e, ErrorKind::RuntimeError,
             "failed to read " + shown + ":" + std::to_string(reader->line_number()) + ": " + e.message());
    }
  };

  GwasTriplet out;
  std::vector<std::string_view> fields;
  Delimiter delim = Delimiter::Whitespace;
  std::size_t ic = 0, ip = 0, iv = 0;
  bool found = false;
  while (!found && next_line()) {
    const std::string_view t = trim_unicode_space(line);
    if (t.empty() || t.starts_with("##")) continue;
    delim = t.find('\t') != std::string_view::npos  ? Delimiter::Tab
            : t.find(',') != std::string_view::npos ? Delimiter::Comma
                                                    : Delimiter::Whitespace;
    split_gwas_line(line, t, delim, fields);
    if (fields.size() < 3) continue;
    std::vector<std::string> keys;
    keys.reserve(fields.size());
    for (auto f : fields) keys.push_back(normalize_header_name(f));
    const auto c = find_column(keys, chrom_candidates), p = find_column(keys, pos_candidates),
               v = find_column(keys, p_candidates);
    if (!c || !p || !v) continue;
    ic = *c;
    ip = *p;
    iv = *v;
    out.chrom_column = trim_unicode_space(fields[ic]);
    out.pos_column = trim_unicode_space(fields[ip]);
    out.p_column = trim_unicode_space(fields[iv]);
    found = true;
  }
  if (!found) runtime_error("Cannot detect required columns (chrom/pos/pvalue) from header.");

  const std::size_t last = std::max({ic, ip, iv});
  GwasRowBlock* block = nullptr;
  // A sink's load fills one block while the one before waits: at the end of the input at least
  // a full block is still to become objects, and by then the reader's buffers are gone.
  GwasRowBlock waiting, filling;
  const auto hand_over = [&](GwasRowBlock& b, bool last) {
    if (b.pos.empty()) return;
    sink(b, out.chrom_names);
    if (last) {
      b = GwasRowBlock{};
    } else {
      b.chrom.clear();
      b.pos.clear();
      b.p.clear();
    }
  };
  // Chromosome texts repeat row after row: one copy of each, found by its text (looked up as a
  // view; the map's nodes keep the texts in place).
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> ids;
  std::string_view last_text;
  std::uint32_t last_id = 0;
  while (next_line()) {
    const std::string_view t = trim_unicode_space(line);
    if (t.empty() || t.front() == '#') continue;
    split_gwas_line(line, t, delim, fields, last + 1);
    if (fields.size() <= last) continue;
    const std::string_view chrom = trim_unicode_space(fields[ic]);
    if (chrom.empty()) continue;
    const auto pos = parse_f64(trim_unicode_space(fields[ip]));
    if (!pos || !std::isfinite(*pos)) continue;
    const auto p = parse_f64(trim_unicode_space(fields[iv]));
    if (!p || !(*p > 0.0 && *p <= 1.0)) continue;
    if (ids.empty() || chrom != last_text) {
      auto it = ids.find(chrom);
      if (it == ids.end()) {
        if (out.chrom_names.size() > 0xFFFFFFFEu) runtime_error("too many distinct chromosome names");
        it = ids.emplace(std::string(chrom), static_cast<std::uint32_t>(out.chrom_names.size())).first;
        out.chrom_names.emplace_back(chrom);
      }
      last_text = it->first;
      last_id = it->second;
    }
    if (block == nullptr || block->pos.size() == GwasRowBlock::kRows) {
      if (sink) {
        hand_over(waiting, false);
        std::swap(waiting, filling);
        block = &filling;
      } else {
        block = &out.blocks.emplace_back();
      }
      block->chrom.reserve(GwasRowBlock::kRows);
      block->pos.reserve(GwasRowBlock::kRows);
      block->p.reserve(GwasRowBlock::kRows);
    }
    block->chrom.push_back(last_id);
    block->pos.push_back(*pos);
    block->p.push_back(*p);
    ++out.rows;
  }
  reader.reset();  // its buffers and thread are gone before the last rows become objects
  if (out.rows == 0) runtime_error("No valid SNP rows after filtering (pos/pvalue).");
  if (sink) {
    hand_over(waiting, true);
    hand_over(filling, true);
  }
  return out;
}

}  // namespace veskar::gwasio
