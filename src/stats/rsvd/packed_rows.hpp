// The packed-BED fast path of the streaming randomised SVD: for a PLINK prefix the .bed is
// mapped once, its markers filtered by the same rules as the streaming passes, and the
// products run on the kept rows of the map in parallel, with no further file access. The map
// is read, never copied, so a .bed larger than memory works.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/threads.hpp"
#include "io/gfcore/mapped_file.hpp"
#include "stats/rsvd/panel.hpp"
#include "stats/rsvd/settings.hpp"
#include "stats/rsvd/stream_source.hpp"

namespace veskar::rsvd {

struct PackedRsvdRows {
  gfcore::ReadOnlyMap map;          // the whole .bed
  gfcore::InputFile bed;            // the mapped file, kept to check its length
  std::string bed_path;             // as shown in messages
  std::vector<std::uint64_t> rows;  // kept markers, BIM order
  std::vector<float> row_maf;       // per kept marker
  std::vector<std::uint8_t> row_flip;
  std::size_t n_samples = 0, bytes_per_snp = 0;

  std::size_t n_kept() const { return rows.size(); }
  panel::Geno geno() const;
  // Before each product reads the map: RuntimeError "BED data truncated: ..." when the .bed
  // shrank (another program rewrote it), where a mapped page past its end would kill the process.
  void check_intact() const;
};

// nullopt (declined) when settings.bed_packed is off, a .bed window is asked for, or the path
// is no PLINK prefix. The markers are filtered in parallel on `pool`. Throws RuntimeError with the FAM/BIM readers'
// messages, "no samples found in PLINK input", the system's text for an unreadable .bed ("{bed}: ..."), "Only SNP-major
// BED supported", "BED payload size overflow" and "{bed}: BED size mismatch: ...".
std::optional<PackedRsvdRows> load_packed_rsvd_rows(ThreadPool& pool, const StreamConfig& config,
                                                    const RsvdSettings& settings);

}  // namespace veskar::rsvd
