// The file set of a numeric-matrix dataset: the matrix (an NPY file, or a delimited text file
// with an NPY cache beside it), the sample-ID file, the site table or .bim, and the cached
// site table.
//
// Names: a suffix is appended to the whole path (data/geno + ".id" = data/geno.id); the cache
// stem of a path puts "~" before its base name (data/geno -> data/~geno; a base name that
// already begins with "~" stays), and a base name beginning with "~" names the same dataset as
// without it. The cache is cache stem + ".npy", the cached site table cache stem + ".bim".
// "Exists" means a status query succeeds (symbolic links followed).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veskar::gfcore {

struct TxtPaths {
  std::string prefix;      // the dataset's base path P
  std::string npy;         // the NPY file to read (the cache, or the NPY given)
  std::string id;          // the sample-ID file
  std::string cached_bim;  // cache_stem(P) + ".bim"
  std::optional<std::string> text, site, bim;
};

std::string cache_stem(std::string_view path);
std::string strip_cache_mark(std::string_view path);

// The first candidate that exists, or nothing:
//   find_text_matrix: B.txt, B.tsv, B.csv
//   find_id_file: B.id           find_bim_file: B.bim
//   find_site_file: B.site, B.site.tsv, B.site.txt, B.site.csv, B.sites.tsv, B.sites.txt, B.sites.csv
std::optional<std::string> find_text_matrix(const std::string& base);
std::optional<std::string> find_id_file(const std::string& base);
std::optional<std::string> find_bim_file(const std::string& base);
std::optional<std::string> find_site_file(const std::string& base);

// The file set named by path, decided by its extension (ASCII case-insensitive): a text
// matrix (.txt, .tsv, .csv), an NPY file (.npy), any other existing regular file (taken as a
// text matrix), or else a prefix. Throws RuntimeError "text matrix file not found: {}",
// "NPY file not found: {}" or "text matrix not found: {}" (the path).
TxtPaths resolve_txt_paths(const std::string& path);

// Whether a path is a regular file (path_exists is in common/os_error.hpp).
bool is_regular_file(const std::string& path);

}  // namespace veskar::gfcore
