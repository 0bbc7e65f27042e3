/*
 * Reads the site records of a numeric matrix and keeps a BIM-format copy of them. read_site_table
 * parses a delimited site table, and write_cached_bim writes records as a cached table.
 * load_txt_sites picks the first source the dataset has and checks its row count. Unless the
 * records came from the cached table, it writes that cache through cache_sites, which drops only
 * the failures that mean the place cannot hold a file.
 */
#include "io/gfcore/txt_sites.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>

#include "common/ascii_case.hpp"
#include "common/error.hpp"
#include "common/os_error.hpp"
#include "common/output_file.hpp"
#include "common/utf8.hpp"
#include "io/gfcore/line_reader.hpp"
#include "io/gfcore/matrix_text.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/text_input.hpp"

namespace veskar::gfcore {

namespace {

constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);

// The four columns a header line names, or nothing when it misses one.
bool header_columns(const std::vector<std::string_view>& fields, std::array<std::size_t, 4>& cols) {
  static const std::array<std::initializer_list<std::string_view>, 4> names = {{
      {"chr", "chrom", "#chrom", "chromosome"},
      {"bp", "ps", "pos", "position"},
      {"a0", "ref", "ref_allele"},
      {"a1", "alt", "alt_allele"},
  }};
  std::array<std::size_t, 4> found;
  found.fill(kNoColumn);
  // Each column takes the first field whose trimmed, lowercased name is in its list:
  // "id,POS,chr,ref,alt" gives cols {2,1,3,4}.
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const std::string name = to_ascii_lower(trim_unicode_space(fields[f]));
    for (std::size_t c = 0; c < 4; ++c)
      if (found[c] == kNoColumn && std::find(names[c].begin(), names[c].end(), name) != names[c].end()) found[c] = f;
  }
  // On a miss cols is left untouched, so the caller keeps its defaults.
  if (std::find(found.begin(), found.end(), kNoColumn) != found.end()) return false;
  cols = found;
  return true;
}

std::string count_mismatch(const char* what, const std::string& path, std::size_t count, std::uint64_t rows) {
  return std::string(what) + " row count mismatch: " + path_text(path) + " has " + std::to_string(count) +
         " rows, expected " + std::to_string(rows);
}

// Writes the cached site table unless its place cannot hold one.
void cache_sites(const std::string& path, const std::vector<SiteInfo>& sites) {
  try {
    write_cached_bim(path, sites);
  } catch (const OutputCreateError& e) {
    // An OutputCreateError whose errno means there is no place for the cache is dropped, so the
    // records are still returned. Other failures become RuntimeError with the same message.
    if (!cache_place_unwritable(e.error_number())) reword(e, ErrorKind::RuntimeError, e.message());
  } catch (const BoundaryError& e) {
    reword(e, ErrorKind::RuntimeError, e.message());
  }
}

}  // namespace

bool cache_place_unwritable(int err) noexcept {
  return err == EACCES || err == EPERM || err == EROFS || err == EEXIST || err == EISDIR;
}

std::vector<SiteInfo> read_site_table(const std::string& path) {
  LineReader reader(open_text_bytes(path));
  std::vector<SiteInfo> sites;
  std::string_view line;
  std::vector<std::string_view> fields;
  MatrixDelimiter delimiter;
  bool delimiter_fixed = false;
  bool records_started = false;
  // Without a header, the first four fields are chromosome, position, ref and alt, in that order.
  std::array<std::size_t, 4> cols = {0, 1, 2, 3};
  while (read_line_or_fail(reader, path, line)) {
    const std::string_view t = trim_unicode_space(line);
    if (t.empty()) continue;
    // The delimiter is fixed by the first nonblank line holding a TAB or comma, header lines
    // included. Earlier lines use the default split.
    if (!delimiter_fixed) {
      if (t.find('\t') != std::string_view::npos) {
        delimiter = MatrixDelimiter::parse("\\t");
        delimiter_fixed = true;
      } else if (t.find(',') != std::string_view::npos) {
        delimiter = MatrixDelimiter::parse(",");
        delimiter_fixed = true;
      }
    }
    split_matrix_fields(t, delimiter, fields);
    if (fields.empty()) continue;
    // A header is recognised only before the first record. After that, a header-like line is
    // parsed as a record.
    if (!records_started) {
      if (header_columns(fields, cols)) continue;
      records_started = true;
    }
    // Built only for a message: the location of the current line.
    const auto where = [&] { return path_text(path) + ":" + std::to_string(reader.line_number()); };
    // Every named column must exist on the line: cols {2,1,3,4} need at least five fields.
    if (*std::max_element(cols.begin(), cols.end()) >= fields.size())
      runtime_error("Malformed site line at " + where() + ": " + std::string(t));
    SiteInfo s;
    if (!parse_i32_decimal(fields[cols[1]], s.pos))
      runtime_error("invalid position at " + where() + " -> " + std::string(fields[cols[1]]));
    s.chrom.assign(fields[cols[0]]);
    s.ref_allele.assign(fields[cols[2]]);
    s.alt_allele.assign(fields[cols[3]]);
    sites.push_back(std::move(s));
  }
  return sites;
}

void write_cached_bim(const std::string& path, const std::vector<SiteInfo>& sites) {
  OutputFile out(path, 1 << 16, InPlace::Refused);
  std::string line;
  for (const SiteInfo& s : sites) {
    const std::string pos = std::to_string(s.pos);
    // The line layout is chrom, marker name chrom_pos, 0, pos, ref, alt. Chrom "1", pos 1234, ref
    // A and alt G give "1\t1_1234\t0\t1234\tA\tG".
    line.assign(s.chrom).append("\t").append(s.chrom).append("_").append(pos).append("\t0\t").append(pos);
    line.append("\t").append(s.ref_allele).append("\t").append(s.alt_allele).append("\n");
    out.write(line);
  }
  commit_files({&out});
}

std::vector<SiteInfo> load_txt_sites(const TxtPaths& paths, std::uint64_t rows, bool skip_cached) {
  if (paths.site) {
    std::vector<SiteInfo> sites = read_site_table(*paths.site);
    // An empty site table is an error of its own, raised before the count check. An empty .bim
    // only fails that check.
    if (sites.empty()) runtime_error("no site rows found in " + path_text(*paths.site));
    if (sites.size() != rows) runtime_error(count_mismatch("site", *paths.site, sites.size(), rows));
    cache_sites(paths.cached_bim, sites);
    return sites;
  }
  if (paths.bim) {
    std::vector<SiteInfo> sites = read_bim_sites(*paths.bim);
    if (sites.size() != rows) runtime_error(count_mismatch("bim", *paths.bim, sites.size(), rows));
    cache_sites(paths.cached_bim, sites);
    return sites;
  }
  // Only a regular file can be a table this module wrote (a pipe there would block the read).
  if (!skip_cached && is_regular_file(paths.cached_bim)) {
    // A cached table is returned as it is, without being rewritten.
    std::vector<SiteInfo> sites = read_bim_sites(paths.cached_bim);
    if (sites.size() != rows) runtime_error(count_mismatch("cached bim", paths.cached_bim, sites.size(), rows));
    return sites;
  }
  SiteInfo placeholder{"N", 0, "N", "N"};
  std::vector<SiteInfo> sites(static_cast<std::size_t>(rows), placeholder);
  for (std::size_t i = 0; i < sites.size(); ++i)
    sites[i].pos = static_cast<std::int32_t>(std::min<std::uint64_t>(i + 1, 2147483647));
  cache_sites(paths.cached_bim, sites);
  return sites;
}

}  // namespace veskar::gfcore
