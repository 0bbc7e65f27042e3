// Conversions shared by the chunk-reader bindings: selection arguments in, chunks out.
#pragma once

#include "io/gfreader/genotype_chunk.hpp"
#include "io/gfreader/reader_options.hpp"
#include "module/binding.hpp"

namespace veskar::py {

// A sequence of unsigned 64-bit integers (list or tuple; not str).
std::vector<std::uint64_t> to_u64_list(PyObject* o, const char* name);
// snp_range: a tuple (start, end) of unsigned integers.
std::pair<std::uint64_t, std::uint64_t> to_snp_range(PyObject* o, const char* name);
// bim_range: a tuple (chrom str, start i32, end i32).
io::BimRange to_bim_range(PyObject* o, const char* name);
// snp_sites: a sequence of (chrom str, pos i32) tuples.
std::vector<io::SiteKey> to_site_keys(PyObject* o, const char* name);

// (geno float32 (rows, n_samples), [SiteInfo, ...]); the buffer is handed over, not copied.
Ref chunk_to_python(io::GenotypeChunk&& chunk);
// A new list of str.
Ref string_list(const std::vector<std::string>& items);

}  // namespace veskar::py
