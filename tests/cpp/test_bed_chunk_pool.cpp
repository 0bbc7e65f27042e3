/*
 * Checks that the PLINK chunk reader gives the same sites and the same float bits whatever pool
 * decodes it: serial, global, a per-call pool of 4 and a cached pool of 3, over all samples and
 * over a reversed subset. The fileset is written once into a per-process directory, read_all joins
 * every chunk of one read, and the directory is removed at the end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/call_context.hpp"
#include "io/gfreader/bed_chunk_reader.hpp"

using veskar::PoolPolicy;
using veskar::gfreader::BedChunkReader;
using veskar::gfreader::BedReaderArgs;

namespace {

// 300 samples x 600 markers of random calls, some markers all but monomorphic so that the
// reader's quality control drops them: batches big enough to be split among workers, also
// over the subset of 150 samples.
std::string write_plink_set() {
  // The process id in the directory name keeps parallel runs apart.
  const auto dir = std::filesystem::temp_directory_path() / ("veskar_bed_pool_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string prefix = (dir / "set").string();
  // Four samples per byte: 300 samples take 75 bytes per marker.
  constexpr int kSamples = 300, kMarkers = 600, kBytes = (kSamples + 3) / 4;
  std::ofstream fam(prefix + ".fam");
  for (int j = 0; j < kSamples; ++j) fam << "f s" << j << " 0 0 0 -9\n";
  std::ofstream bim(prefix + ".bim");
  for (int i = 0; i < kMarkers; ++i) bim << "3 m" << i << " 0 " << 10 * i + 1 << " A C\n";
  std::ofstream bed(prefix + ".bed", std::ios::binary);
  // The PLINK .bed magic bytes, then 0x01 for SNP-major order.
  bed << '\x6c' << '\x1b' << '\x01';
  std::mt19937 rng(7);
  for (int i = 0; i < kMarkers; ++i)
    for (int b = 0; b < kBytes; ++b) bed << static_cast<char>(i % 7 == 0 ? 0x00 : rng() & 0xff);
  return prefix;
}

struct Read {
  std::vector<float> values;
  std::vector<std::string> sites;
};

Read read_all(const std::string& prefix, const PoolPolicy& pool, bool subset) {
  BedReaderArgs args;
  args.prefix = prefix;
  args.qc.maf_threshold = 0.01f;
  args.qc.model = "dom";
  if (subset) {  // every other sample, backwards
    std::vector<std::uint64_t> picked;
    // j counts 299, 297, ... 1 and then wraps past zero, ending the loop with 150 samples.
    for (std::uint64_t j = 299; j < 300; j -= 2) picked.push_back(j);
    args.sample_indices = picked;
  }
  args.pool = pool;
  BedChunkReader reader(args);
  Read out;
  // The full and subset reads ask for different chunk sizes.
  while (auto chunk = reader.next_chunk(subset ? 5000 : 250)) {
    out.values.insert(out.values.end(), chunk->values.begin(), chunk->values.end());
    // A site's key is its position followed by its two alleles.
    for (const auto& s : chunk->sites) out.sites.push_back(std::to_string(s.pos) + s.ref_allele + s.alt_allele);
  }
  return out;
}

}  // namespace

TEST(BedChunkReaderPool, ChunksAreTheSameBitsOnAnyPool) {
  const std::string prefix = write_plink_set();
  for (const bool subset : {false, true}) {
    const Read serial = read_all(prefix, PoolPolicy::serial(), subset);
    ASSERT_FALSE(serial.sites.empty());
    EXPECT_LT(serial.sites.size(), 600u);  // the filter dropped the monomorphic markers
    for (const PoolPolicy& pool : {PoolPolicy::global(), PoolPolicy::per_call(4), PoolPolicy::cached(3)}) {
      const Read other = read_all(prefix, pool, subset);
      EXPECT_EQ(other.sites, serial.sites);
      ASSERT_EQ(other.values.size(), serial.values.size());
      // memcmp compares raw bits, so even NaN payloads and signed zeros must match.
      EXPECT_EQ(0, std::memcmp(other.values.data(), serial.values.data(), serial.values.size() * sizeof(float)));
    }
  }
  std::filesystem::remove_all(std::filesystem::path(prefix).parent_path());
}
