// Loading the chromosome, position and p-value columns of a GWAS result table.
//
// The table is delimited text, plain or gzip (known by its first bytes, whatever its name; every
// member of a multi-member file is read). The header is the first line, "##" lines and empty
// lines aside, with at least three fields whose names match one candidate of each list; its
// delimiter (TAB if the line has one, else ',' if it has one, else runs of white space) is
// used for every data row. TAB and comma lines are split as they stand (only their line end
// removed) and each field is trimmed, so an empty first field keeps the columns in place;
// white-space lines are trimmed first. Header names are matched after trimming, removing
// surrounding quotes and leading byte-order marks, and lower-casing ASCII; candidates are
// tried in order, each against the header from the left. Data rows keep a non-empty
// chromosome, a finite position and a p-value in (0, 1].
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace veskar::gwasio {

// Rows in fixed-size blocks: no reallocation copies while loading, and a reader of the result
// can release each block once it has taken its rows, so the rows are never held twice whole.
struct GwasRowBlock {
  static constexpr std::size_t kRows = 65536;
  std::vector<std::uint32_t> chrom;
  std::vector<double> pos, p;
};

struct GwasTriplet {
  // Each distinct chromosome text once; rows refer to it by index.
  std::vector<std::string> chrom_names;
  std::vector<GwasRowBlock> blocks;  // every block full but the last
  std::size_t rows = 0;
  // The matched header cells as written (trimmed).
  std::string chrom_column, pos_column, p_column;
};

// Takes the blocks of rows in order, each soon after it is full and the last ones at the end, on
// the loading thread, with the chromosome names known so far; a block is emptied after it.
using GwasBlockSink = std::function<void(const GwasRowBlock&, const std::vector<std::string>& chrom_names)>;

// The file is read (and decompressed) on a second thread a few buffers ahead of the parsing.
// Without a sink the blocks are kept in the result; with one, the result's `blocks` stays
// empty. RuntimeError "failed to open {path}: {error}", "failed to read {path}:{line}: {error}",
// "Cannot detect required columns (chrom/pos/pvalue) from header." or
// "No valid SNP rows after filtering (pos/pvalue).".
GwasTriplet load_gwas_triplet(const std::string& path, const std::vector<std::string>& chrom_candidates,
                              const std::vector<std::string>& pos_candidates,
                              const std::vector<std::string>& p_candidates, const GwasBlockSink& sink = {});

// The match key of a header cell: trimmed, surrounding '"' then '\'' removed, leading U+FEFF
// removed, ASCII lower case.
std::string normalize_header_name(std::string_view cell);

}  // namespace veskar::gwasio
