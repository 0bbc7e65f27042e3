#include "io/gmerge/convert.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ascii_case.hpp"
#include "common/bed_codes.hpp"
#include "common/error.hpp"
#include "common/utf8.hpp"
#include "io/gmerge/site_source.hpp"
#include "io/gmerge/site_writer.hpp"

namespace veskar::gmerge {

namespace {

bool has_comma(std::string_view s) noexcept { return s.find(',') != std::string_view::npos; }

// Calls between interruption checks: about 4 MB of VCF text, a tenth of a second of deflate.
constexpr std::uint64_t kInterruptWork = std::uint64_t{1} << 20;
// Calls per piece of the parallel path: about 1 MiB of VCF text.
constexpr std::uint64_t kPieceCalls = std::uint64_t{1} << 18;
// A block of the parallel path holds at most this many calls and kBlockMarkers markers.
constexpr std::uint64_t kBlockCalls = std::uint64_t{1} << 22;
constexpr std::uint64_t kBlockMarkers = 4096;
// Blocks read and handed to the pool ahead of the one being written, that one included.
constexpr std::size_t kBlocksInFlight = 4;

// Reports after each counted marker, every `every` markers, and once after the last.
class Reporter {
 public:
  Reporter(const CallHooks& hooks, std::uint64_t every, std::uint64_t total)
      : hooks_(hooks), on_(hooks.reports_progress() && every > 0), every_(every), total_(on_ ? total : 0) {}
  void marker(std::uint64_t seen) {
    if (on_ && seen - last_ >= every_) {
      hooks_.report(seen, total_);
      last_ = seen;
    }
  }
  void last(std::uint64_t seen) {
    if (on_) hooks_.report(seen, total_);
  }

 private:
  const CallHooks& hooks_;
  bool on_;
  std::uint64_t every_, total_, last_ = 0;
};

void count_drop(std::string_view ref, std::string_view alt, ConvertStatsRecord& st) {
  if (has_comma(ref) || has_comma(alt)) ++st.n_sites_dropped_multiallelic;
  else ++st.n_sites_dropped_non_snp;
}

// "{path}:{line}" of the VCF record read last (only VCF rows can differ in length), else the path.
std::string record_place(const SiteSource& in) {
  if (in.vcf) return path_text(in.path) + ":" + std::to_string(in.vcf->line_number());
  return path_text(in.path);
}

void convert_serial(SiteSource& in, SiteWriter& writer, const ConvertOptions& o, const CallHooks& hooks,
                    Reporter& reporter, ConvertStatsRecord& st) {
  gfcore::SiteInfo site;
  BedRow row;
  std::uint64_t work = 0;
  while (next_site_bed(in, site, row)) {
    reporter.marker(++st.n_sites_seen);
    if (auto alleles = normalize_alleles(site.ref_allele, site.alt_allele, o.snps_only)) {
      if (row.n_values != st.n_samples) runtime_error(record_place(in) + ": internal row length mismatch");
      writer.write_packed_row(site, alleles->first, alleles->second, row.n_values, row.bytes);
      ++st.n_sites_written;
    } else {
      count_drop(site.ref_allele, site.alt_allele, st);
    }
    work += row.n_values + 64;
    if (work >= kInterruptWork) {
      work = 0;
      hooks.check_interrupt();
    }
  }
}

// One marker of a parallel block: its site as read and what becomes of it.
struct BlockMarker {
  gfcore::SiteInfo site;
  std::optional<std::pair<std::string, std::string>> alleles;  // none: dropped
};

// Markers [begin, end) of a block, encoded by one task.
struct Piece {
  std::size_t begin = 0, end = 0;
  EncodedRows rows;
  std::size_t failed_marker = 0;  // the block index of the row rows.failure belongs to
  std::exception_ptr error;       // the task's own failure (memory)
};

struct Block {
  std::size_t count = 0;
  std::vector<BlockMarker> markers;
  std::vector<std::uint8_t> bytes;  // count rows of bytes_per_snp
  std::vector<Piece> pieces;
  std::size_t pieces_done = 0;  // guarded by the queue's mutex
};

// Pieces in submission order, run one at a time by the pool's workers, so that the next block
// is encoded while the calling thread counts and writes the last one and reads the one after.
class PieceQueue {
 public:
  PieceQueue(const Pool& pool, std::function<void(Block&, Piece&)> encode) : pool_(pool), encode_(std::move(encode)) {}
  PieceQueue(const PieceQueue&) = delete;
  PieceQueue& operator=(const PieceQueue&) = delete;
  // Cancels what has not started and waits for every task handed to the pool: they touch the
  // blocks, which the caller is about to release.
  ~PieceQueue() {
    std::unique_lock<std::mutex> lock(mu_);
    queue_.clear();
    cv_.wait(lock, [&] { return tasks_ == 0; });
  }

  void submit(Block& block) {
    block.pieces_done = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (Piece& piece : block.pieces) queue_.push_back({&block, &piece});
    }
    for (std::size_t i = 0; i < block.pieces.size(); ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++tasks_;
      }
      try {
        pool_.enqueue([this] {
          run_one();
          std::lock_guard<std::mutex> lock(mu_);
          --tasks_;
          cv_.notify_all();
        });
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu_);
        --tasks_;
        throw;  // the destructor drops the pieces left in the queue
      }
    }
  }

  // Returns when every piece of block has run, calling poll every kPollInterval meanwhile.
  void wait(Block& block, const std::function<void()>& poll) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (cv_.wait_for(lock, kPollInterval, [&] { return block.pieces_done == block.pieces.size(); })) return;
      }
      poll();
    }
  }

 private:
  static constexpr std::chrono::milliseconds kPollInterval{25};

  // Runs the next piece, if any.
  void run_one() noexcept {
    std::pair<Block*, Piece*> next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty()) return;
      next = queue_.front();
      queue_.pop_front();
    }
    try {
      encode_(*next.first, *next.second);
    } catch (...) {
      next.second->error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++next.first->pieces_done;
    cv_.notify_all();
  }

  const Pool& pool_;
  std::function<void(Block&, Piece&)> encode_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Block*, Piece*>> queue_;
  std::size_t tasks_ = 0;  // handed to the pool and not yet finished
};

void convert_parallel(SiteSource& in, SiteWriter& writer, const ConvertOptions& o, const CallContext& ctx,
                      Reporter& reporter, ConvertStatsRecord& st) {
  PlinkSiteSource& src = in.plink;
  // The pool's workers encode; this thread reads, counts, reports and writes meanwhile.
  const Pool pool(ctx.pool);
  const std::uint64_t n = src.n_samples, bytes_per_snp = src.bytes_per_snp;
  const std::size_t block_markers = n > kBlockCalls ? 1
                                                    : static_cast<std::size_t>(std::min<std::uint64_t>(
                                                          kBlockMarkers, kBlockCalls / std::max<std::uint64_t>(n, 1)));
  const std::size_t piece_markers =
      static_cast<std::size_t>(std::max<std::uint64_t>(1, kPieceCalls / std::max<std::uint64_t>(n, 1)));

  // A ring of blocks: those after the current one are read and encoded while it is counted and
  // written, so that a worker held up on one piece (the machine is shared) leaves the others
  // work to do.
  std::array<Block, kBlocksInFlight> blocks;
  std::uint64_t next_marker = 0;
  const auto read_block = [&](Block& b) {
    b.count = static_cast<std::size_t>(std::min<std::uint64_t>(block_markers, src.n_snps - next_marker));
    next_marker += b.count;
    b.markers.resize(b.count);
    b.bytes.resize(b.count * bytes_per_snp);
    for (std::size_t i = 0; i < b.count; ++i) {
      const std::uint8_t* row = next_plink_site_bytes(src, b.markers[i].site);
      if (!row) throw InternalAbort("PLINK source ended before its .bim count");
      if (bytes_per_snp != 0)  // no samples: no bytes, and no buffer to copy into
        std::memcpy(b.bytes.data() + i * bytes_per_snp, row, bytes_per_snp);
    }
    b.pieces.assign((b.count + piece_markers - 1) / piece_markers, Piece{});
    for (std::size_t p = 0; p < b.pieces.size(); ++p) {
      b.pieces[p].begin = p * piece_markers;
      b.pieces[p].end = std::min(b.count, (p + 1) * piece_markers);
    }
  };
  const auto encode = [&](Block& b, Piece& piece) {
    std::vector<PackedRow> rows;
    std::vector<std::size_t> index;
    for (std::size_t i = piece.begin; i < piece.end; ++i) {
      BlockMarker& m = b.markers[i];
      m.alleles = normalize_alleles(m.site.ref_allele, m.site.alt_allele, o.snps_only);
      if (!m.alleles) continue;
      std::uint8_t* row = b.bytes.data() + i * bytes_per_snp;
      set_bed_padding(row, n);
      rows.push_back({&m.site, m.alleles->first, m.alleles->second, row});
      index.push_back(i);
    }
    writer.encode_rows(rows, n, piece.rows);
    if (piece.rows.failure) piece.failed_marker = index[piece.rows.n_rows];
  };
  const auto poll = [&] { ctx.hooks.check_interrupt(); };

  const auto work = [&] {
    // Blocks of gzip output are compressed on the same workers, until the pool goes.
    writer.compress_on(&pool);
    struct Detach {
      SiteWriter& w;
      ~Detach() { w.compress_on(nullptr); }
    } detach{writer};
    PieceQueue queue(pool, encode);
    for (Block& b : blocks) b.count = 0;
    for (std::size_t k = 0; k + 1 < kBlocksInFlight && next_marker < src.n_snps; ++k) {
      read_block(blocks[k]);
      queue.submit(blocks[k]);
    }
    for (std::size_t k = 0; blocks[k % kBlocksInFlight].count > 0; ++k) {
      Block& b = blocks[k % kBlocksInFlight];
      Block& following = blocks[(k + kBlocksInFlight - 1) % kBlocksInFlight];
      if (next_marker < src.n_snps) {
        read_block(following);
        queue.submit(following);
      }
      queue.wait(b, poll);
      // Counted, reported and written in marker order.
      for (const Piece& piece : b.pieces) {
        if (piece.error) std::rethrow_exception(piece.error);
        for (std::size_t i = piece.begin; i < piece.end; ++i) {
          reporter.marker(++st.n_sites_seen);
          const BlockMarker& m = b.markers[i];
          if (!m.alleles) {
            count_drop(m.site.ref_allele, m.site.alt_allele, st);
            continue;
          }
          if (piece.rows.failure && i == piece.failed_marker) throw *piece.rows.failure;
          ++st.n_sites_written;
        }
      }
      // The workers may keep ahead of this thread, which then never waits: it polls here too.
      for (const Piece& piece : b.pieces) {
        poll();
        writer.write_encoded(piece.rows);
      }
      b.count = 0;
      poll();  // writing waits for compression, which polls nothing
    }
  };
  ctx.hooks.unlocked(work);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> normalize_alleles(std::string_view ref, std::string_view alt,
                                                                     bool snps_only) {
  if (has_comma(ref) || has_comma(alt)) return std::nullopt;
  std::string r = to_ascii_upper(trim_unicode_space(ref)), a = to_ascii_upper(trim_unicode_space(alt));
  for (const std::string* s : {&r, &a}) {
    if (s->empty() || *s == ".") return std::nullopt;
    if (snps_only && (s->size() != 1 || !gfcore::is_acgt((*s)[0]))) return std::nullopt;
  }
  return std::make_pair(std::move(r), std::move(a));
}

ConvertStatsRecord run_convert(const ConvertOptions& o, const CallContext& ctx) {
  const OutFormat format = resolve_out_format(o.out, o.out_fmt);
  check_no_nul(o.input, "input");
  check_no_nul(o.out, "out");
  SiteSource in = open_site_source(o.input);
  check_output_not_input(format, o.out, site_source_files(in));

  ConvertStatsRecord st;
  st.input = o.input;
  st.out_fmt = out_format_name(format);
  st.out = o.out;
  st.n_samples = in.n_samples();
  std::vector<SampleEntry> samples;
  samples.reserve(in.sample_ids.size());
  for (const std::string& id : in.sample_ids) samples.push_back({id, id});
  auto writer = open_site_writer(format, o.out, samples);

  const bool plink = in.kind == SiteSourceKind::Plink;
  Reporter reporter(ctx.hooks, o.progress_every, plink ? in.plink.n_snps : 0);
  if (plink && ctx.pool.kind == PoolPolicy::Kind::Private) convert_parallel(in, *writer, o, ctx, reporter, st);
  else convert_serial(in, *writer, o, ctx.hooks, reporter, st);
  reporter.last(st.n_sites_seen);
  writer->finish();
  return st;
}

}  // namespace veskar::gmerge
