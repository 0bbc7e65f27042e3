/*
 * Maps a path the user names onto the file set of a numeric-matrix dataset. The extension, and
 * whether the path is a regular file, pick one of three cases: text matrix, NPY file or prefix.
 * Each case sets the dataset prefix with one leading "~" of its base name removed. The finders
 * then probe fixed suffixes on that prefix and on the other spellings of the name, checking
 * existence only.
 */
#include "io/gfcore/txt_paths.hpp"

#include <initializer_list>
#include <sys/stat.h>

#include "common/ascii_case.hpp"
#include "common/error.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "io/gfcore/text_input.hpp"

namespace veskar::gfcore {

namespace {

std::size_t base_start(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

std::optional<std::string> first_existing(const std::string& base, std::initializer_list<const char*> suffixes) {
  for (const char* s : suffixes)
    if (std::string p = base + s; path_exists(p)) return p;
  return std::nullopt;
}

// The first finder result over several bases, in order.
template <class Finder>
std::optional<std::string> find_in(Finder find, std::initializer_list<std::string> bases) {
  for (const std::string& b : bases)
    if (auto p = find(b)) return p;
  return std::nullopt;
}

}  // namespace

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(os_path(path), &st) == 0 && S_ISREG(st.st_mode);
}

std::string cache_stem(std::string_view path) {
  const std::size_t b = base_start(path);
  // A path ending in '/' has an empty base name, so b equals the size and the mark is appended:
  // "data/" becomes "data/~".
  if (b < path.size() && path[b] == '~') return std::string(path);
  std::string out(path.substr(0, b));
  out += '~';
  out += path.substr(b);
  return out;
}

std::string strip_cache_mark(std::string_view path) {
  const std::size_t b = base_start(path);
  std::string out(path);
  // Only one leading '~' is removed: "data/~~geno" becomes "data/~geno".
  if (b < out.size() && out[b] == '~') out.erase(b, 1);
  return out;
}

std::optional<std::string> find_text_matrix(const std::string& base) {
  return first_existing(base, {".txt", ".tsv", ".csv"});
}
std::optional<std::string> find_id_file(const std::string& base) { return first_existing(base, {".id"}); }
std::optional<std::string> find_bim_file(const std::string& base) { return first_existing(base, {".bim"}); }
std::optional<std::string> find_site_file(const std::string& base) {
  return first_existing(base,
                        {".site", ".site.tsv", ".site.txt", ".site.csv", ".sites.tsv", ".sites.txt", ".sites.csv"});
}

TxtPaths resolve_txt_paths(const std::string& path) {
  TxtPaths t;
  std::optional<std::string> ext;
  // A path that is not valid UTF-8 gets no extension, so it can only be a regular file taken as
  // text, or a prefix.
  if (is_valid_utf8(path))
    if (const auto e = file_extension(path); !e.empty()) ext = to_ascii_lower(e);
  const bool text_ext = ext && (*ext == "txt" || *ext == "tsv" || *ext == "csv");
  std::optional<std::string> id;
  // A regular file with any extension but npy, or none, is taken as text. A missing path reaches
  // this branch only when its extension names text.
  if (text_ext || (!(ext && *ext == "npy") && is_regular_file(path))) {
    // A text matrix: named by its extension, or any other regular file.
    if (text_ext && !path_exists(path))
      missing_file(ErrorKind::RuntimeError, path, "text matrix file not found: " + path_text(path));
    // Drops the dot and extension: "data/~Geno.TSV" gives ext "tsv", without "data/~Geno", prefix
    // "data/Geno" and cache "data/~Geno.npy".
    const std::string without = text_ext ? path.substr(0, path.size() - ext->size() - 1) : path;
    t.prefix = strip_cache_mark(without);
    const std::string stem = cache_stem(t.prefix);
    t.text = path;
    t.npy = stem + ".npy";
    id = find_in(find_id_file, {t.prefix, stem});
    t.site = text_ext ? find_site_file(t.prefix) : find_in(find_site_file, {t.prefix, stem});
  } else if (ext && *ext == "npy") {
    if (!path_exists(path)) missing_file(ErrorKind::RuntimeError, path, "NPY file not found: " + path_text(path));
    // ext is "npy" here, so the last four bytes are the dot and the extension, whatever their
    // case.
    const std::string q = path.substr(0, path.size() - 4);
    t.prefix = strip_cache_mark(q);
    // The unmarked prefix is searched before the name as given, so data/~geno.npy finds
    // data/geno.txt before data/~geno.txt.
    t.text = find_in(find_text_matrix, {t.prefix, q});
    t.npy = path;
    id = find_in(find_id_file, {t.prefix, q});
    t.site = find_in(find_site_file, {t.prefix, q});
  } else {
    // A prefix: missing, a directory, or not a regular file.
    const std::string& g = path;
    t.prefix = strip_cache_mark(g);
    const std::string stem = cache_stem(t.prefix);
    t.text = find_in(find_text_matrix, {t.prefix, g});
    t.npy = stem + ".npy";
    if (!t.text && !path_exists(t.npy))
      missing_file(ErrorKind::RuntimeError, path, "text matrix not found: " + path_text(path));
    id = find_in(find_id_file, {t.prefix, g, stem});
    t.site = find_in(find_site_file, {t.prefix, g, stem});
  }
  // With no .id found the name still defaults to prefix + ".id", although no such file exists.
  t.id = id ? *id : t.prefix + ".id";
  t.bim = find_bim_file(t.prefix);
  t.cached_bim = cache_stem(t.prefix) + ".bim";
  return t;
}

}  // namespace veskar::gfcore
