#include "io/gfcore/txt_source.hpp"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unordered_set>

#include "common/error.hpp"
#include "common/os_error.hpp"
#include "common/output_file.hpp"
#include "common/utf8.hpp"
#include "io/gfcore/line_reader.hpp"
#include "io/gfcore/matrix_text.hpp"
#include "io/gfcore/npy_header.hpp"
#include "io/gfcore/text_input.hpp"
#include "io/gfcore/txt_sites.hpp"

namespace veskar::gfcore {

namespace {

// Large buffers: the conversion is one pass over the text and one over the cache.
constexpr std::size_t kTextBuffer = std::size_t{1} << 20;
constexpr std::size_t kCacheBuffer = std::size_t{1} << 20;

std::optional<timespec> modification_time(const std::string& path) {
  struct stat st {};
  if (::stat(os_path(path), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The size and modification time of the text a cache was converted from, kept with the cache
// as an extended attribute (the cache itself stays a plain NPY file): a text replaced by
// another with an older date (cp -p, rsync -a, tar x, a restore) is then not taken for the
// one converted, as modification times alone would.
constexpr const char* kTextStamp = "user.veskar.text";

std::string text_stamp(const struct stat& st) {
  return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + " " +
         std::to_string(st.st_mtim.tv_nsec);
}

// Whether the text changed since the NPY file was converted from it: its size or modification
// time differs from the recorded ones or, for a file without that record (a file system
// without extended attributes, a copy that dropped them), the text's status changed after the
// file was last written: every rewrite, copy or restore of the text sets that time to now.
bool text_changed_since(const std::string& text, const std::string& npy) {
  struct stat t {};
  struct stat c {};
  if (::stat(os_path(text), &t) != 0 || ::stat(os_path(npy), &c) != 0) return false;
  char recorded[80];
  const ssize_t n = ::getxattr(os_path(npy), kTextStamp, recorded, sizeof recorded);
  if (n >= 0) return std::string_view(recorded, static_cast<std::size_t>(n)) != text_stamp(t);
  if (errno == ERANGE) return true;  // a record too long to be one of ours
  return earlier(c.st_mtim, t.st_ctim);
}

// The modification time of the newest genotype input: the text, .id, site table and .bim.
std::optional<timespec> newest_input_time(const TxtPaths& p) {
  std::optional<timespec> newest;
  for (const std::optional<std::string>& f : {p.text, std::optional<std::string>(p.id), p.site, p.bim}) {
    if (!f) continue;
    if (auto t = modification_time(*f); t && (!newest || earlier(*newest, *t))) newest = t;
  }
  return newest;
}

// Whether the cache files (those that exist) are older than the newest genotype input, or the
// text changed since the NPY cache was converted from it; says so on standard error when they
// are and `warn` is set. Only for a dataset with a text matrix.
bool cache_is_stale(const TxtPaths& p, bool warn) {
  std::optional<timespec> oldest_cache;
  for (const std::string* f : {&p.npy, &p.cached_bim})
    if (auto t = modification_time(*f); t && (!oldest_cache || earlier(*t, *oldest_cache))) oldest_cache = t;
  if (!oldest_cache) return false;
  const std::optional<timespec> newest_input = newest_input_time(p);
  const bool older = newest_input && earlier(*oldest_cache, *newest_input);
  if (!older && !text_changed_since(*p.text, p.npy)) return false;
  if (warn) {
    const std::string warning = "warning: detected stale TXT cache for " + path_text(p.prefix) +
                                " (cache older than genotype files); removing and rebuilding.\n";
    std::fputs(warning.c_str(), stderr);
    std::fflush(stderr);
  }
  return true;
}

// A cache that may be used as it is: a regular file not older than the text.
bool cache_is_fresh(const TxtPaths& p) {
  if (!is_regular_file(p.npy)) return false;
  const auto text_time = modification_time(*p.text), npy_time = modification_time(p.npy);
  return text_time && npy_time && !earlier(*npy_time, *text_time);
}

// NPY values are little-endian: swapped on a big-endian machine (the swap is its own inverse).
void little_endian_order(float* values, std::size_t n) noexcept {
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t u;
      std::memcpy(&u, values + i, 4);
      u = __builtin_bswap32(u);
      std::memcpy(values + i, &u, 4);
    }
  }
}

[[noreturn]] void cache_write_failed(const BoundaryError& e, const std::string& where, const std::string& npy) {
  reword(e, ErrorKind::RuntimeError, where + "cannot write NPY cache " + path_text(npy) + ": " + e.message());
}

struct OpenedNpy {
  InputFile file;
  NpyMatrixHeader header;
};

// f(), whose failure (opening the NPY file at path, reading its header) names the file.
template <class F>
auto naming_npy(const std::string& path, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const BoundaryError& e) {
    reword(e, e.kind(), path_text(path) + ": " + e.message());
  }
}

InputFile open_npy(const std::string& path) {
  return naming_npy(path, [&] { return InputFile(path); });
}

// The text matrix as an NPY file: written under a unique name beside the text and renamed
// onto the cache path when complete, or into a private temporary file when the directory
// cannot hold the cache. The rows stream through one row buffer; the header is written last,
// into room left for it at the start.
OpenedNpy convert_text_matrix(const TxtPaths& paths, const MatrixDelimiter& delimiter, std::uint64_t cols) {
  const std::string& text = *paths.text;
  // Taken before the text is read: a text that changes meanwhile no longer matches the record.
  struct stat st {};
  const bool text_stat = ::stat(os_path(text), &st) == 0;
  LineReader reader(open_text_bytes(text), kTextBuffer);

  std::optional<OutputFile> out;
  try {
    try {
      out.emplace(paths.npy, kCacheBuffer, InPlace::Refused);
    } catch (const OutputCreateError& e) {
      if (!cache_place_unwritable(e.error_number())) throw;
      out.emplace(PrivateTemp{}, kCacheBuffer);
    }
  } catch (const BoundaryError& e) {
    reword(e, ErrorKind::RuntimeError, e.message());
  }

  // Every row takes at least 2 x cols bytes (cols fields and their separators or the line
  // end), so the text's size bounds the row count and thus the header's length.
  const std::uint64_t text_size = text_stat ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::uint64_t max_rows = text_size == 0 ? ~std::uint64_t{0} : (text_size + 1) / (2 * cols) + 1;
  const std::size_t data_offset = npy_header_bytes(max_rows, cols).size();

  std::vector<float> row(static_cast<std::size_t>(cols));
  std::string_view line;
  std::uint64_t rows = 0;
  try {
    out->write(std::string(data_offset, ' '));
  } catch (const BoundaryError& e) {
    cache_write_failed(e, "", paths.npy);
  }
  while (read_line_or_fail(reader, text, line)) {
    const std::string_view t = trim_unicode_space(line);
    if (t.empty()) continue;
    const MatrixCells cells = parse_matrix_cells(t, delimiter, row.data(), row.size());
    if (cells.fields == 0) continue;
    const auto where = [&] { return path_text(text) + ":" + std::to_string(reader.line_number()); };
    if (cells.fields != cols)
      runtime_error("column count mismatch at " + where() + ": expected " + std::to_string(cols) + ", got " +
                    std::to_string(cells.fields));
    if (cells.has_bad)
      runtime_error("invalid float at " + where() + " -> invalid float token: " + std::string(cells.bad));
    little_endian_order(row.data(), row.size());
    try {
      out->write(std::string_view(reinterpret_cast<const char*>(row.data()), row.size() * sizeof(float)));
    } catch (const BoundaryError& e) {
      cache_write_failed(e, where() + ": ", paths.npy);
    }
    ++rows;
  }
  if (rows == 0) runtime_error("no numeric matrix rows found in " + path_text(text));

  // Only a text that grew while it was read can hold more rows than its size allowed for.
  const std::string header = npy_header_bytes(rows, cols, data_offset);
  if (header.size() != data_offset) runtime_error("text matrix " + path_text(text) + " changed while it was read");
  int read_fd = -1;
  try {
    out->write_at(0, header);
    // Where the file system keeps no such record, the text's status change time serves.
    if (text_stat) {
      const std::string stamp = text_stamp(st);
      (void)::fsetxattr(out->fd(), kTextStamp, stamp.data(), stamp.size(), 0);
    }
    out->sync();
    read_fd = ::fcntl(out->fd(), F_DUPFD_CLOEXEC, 0);
    if (read_fd < 0) os_error(os_error_text(errno));
    InputFile file = InputFile::adopt(read_fd);
    commit_files({&*out});
    return {std::move(file), NpyMatrixHeader{rows, cols, data_offset}};
  } catch (const BoundaryError& e) {
    cache_write_failed(e, "", paths.npy);
  }
}

}  // namespace

std::vector<std::string> read_sample_id_file(const std::string& path) {
  LineReader reader(open_naming_the_file(path, [&] { return open_text_bytes(path); }));
  const MatrixDelimiter any;  // white space, ',' and ';'
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  std::string line;
  std::vector<std::string_view> fields;
  while (read_line_or_fail(reader, path, line)) {
    const std::string_view t = trim_unicode_space(line);
    if (t.empty()) continue;
    split_matrix_fields(t, any, fields);
    if (fields.size() != 1)
      runtime_error(path_text(path) + ":" + std::to_string(reader.line_number()) + ": expected 1 sample ID per line");
    std::string id(fields[0]);
    if (!seen.insert(id).second) runtime_error("duplicate sample ID in " + path_text(path) + ": " + id);
    ids.push_back(std::move(id));
  }
  if (ids.empty()) runtime_error("no sample IDs found in " + path_text(path));
  return ids;
}

TxtSource open_txt(const std::string& path, const std::optional<std::string>& delimiter_option) {
  TxtPaths paths = resolve_txt_paths(path);
  const MatrixDelimiter delimiter = MatrixDelimiter::parse(delimiter_option);
  std::vector<std::string> ids = read_sample_id_file(paths.id);

  // A caller's own NPY file beside a text matrix is read while it is as new as the text and
  // its side files, and never replaced: once older, the module's own cache serves instead.
  bool read_as_given = false;
  if (const std::string own_cache = cache_stem(paths.prefix) + ".npy"; paths.text && paths.npy != own_cache) {
    const auto npy_time = modification_time(paths.npy), newest = newest_input_time(paths);
    if (is_regular_file(paths.npy) && npy_time && (!newest || !earlier(*npy_time, *newest)) &&
        !text_changed_since(*paths.text, paths.npy))
      read_as_given = true;
    else paths.npy = own_cache;
  }
  const bool stale = paths.text && cache_is_stale(paths, !read_as_given);

  std::optional<OpenedNpy> npy;
  if (!paths.text) {
    InputFile f = open_npy(paths.npy);
    const NpyMatrixHeader h = naming_npy(paths.npy, [&] { return read_npy_header(f); });
    npy = OpenedNpy{std::move(f), h};
  } else {
    // A stale cache is replaced whole, never removed first: a conversion that fails keeps it
    // (still stale, so never used).
    if (read_as_given || (!stale && cache_is_fresh(paths))) {
      InputFile f = open_npy(paths.npy);
      try {
        const NpyMatrixHeader h = read_npy_header(f);
        npy = OpenedNpy{std::move(f), h};
      } catch (const BoundaryError&) {
        // An unreadable cache is rebuilt, not reported; an unreadable file of the caller's
        // is left as it is, for the module's own cache.
        paths.npy = cache_stem(paths.prefix) + ".npy";
      }
    }
    if (!npy) npy = convert_text_matrix(paths, delimiter, ids.size());
  }
  const std::uint64_t rows = npy->header.rows;
  if (npy->header.cols != ids.size())
    runtime_error("sample ID count mismatch: ids=" + std::to_string(ids.size()) +
                  ", matrix columns=" + std::to_string(npy->header.cols));

  std::vector<SiteInfo> sites = load_txt_sites(paths, rows, stale);

  // The header once more, from the descriptor the rows will be read through.
  const NpyMatrixHeader h = naming_npy(paths.npy, [&] { return read_npy_header(npy->file); });
  if (h.rows != rows || h.cols != ids.size())
    runtime_error("cached NPY shape mismatch for " + path_text(paths.npy) + ": expected (" + std::to_string(rows) +
                  ", " + std::to_string(ids.size()) + "), got (" + std::to_string(h.rows) + ", " +
                  std::to_string(h.cols) + ")");
  if (ids.size() >= (std::uint64_t{1} << 62)) runtime_error("row byte size overflow");

  TxtSource s;
  s.prefix = path_text(paths.prefix);
  s.npy_path = path_text(paths.npy);
  s.n_samples = ids.size();
  s.sample_ids = std::move(ids);
  s.sites = std::move(sites);
  s.file = std::move(npy->file);
  s.data_offset = h.data_offset;
  s.n_rows = rows;
  s.row_bytes = 4 * s.n_samples;
  s.cursor = 0;
  return s;
}

void read_txt_rows(const TxtSource& source, std::uint64_t first, std::uint64_t count, float* out) {
  if (first > source.n_rows || count > source.n_rows - first) throw InternalAbort("read_txt_rows past the last row");
  const std::uint64_t bytes = count * source.row_bytes;
  const std::size_t got =
      source.file.read_at(out, static_cast<std::size_t>(bytes), source.data_offset + first * source.row_bytes);
  if (got < bytes) {
    const std::uint64_t row = first + got / std::max<std::uint64_t>(source.row_bytes, 1);
    file_shrank("NPY", source.npy_path, row);
  }
  little_endian_order(out, static_cast<std::size_t>(count * source.n_samples));
}

std::optional<GenotypeRow> read_txt_row(const TxtSource& source, std::uint64_t i) {
  if (i >= source.n_rows) return std::nullopt;
  GenotypeRow row;
  row.values.resize(static_cast<std::size_t>(source.n_samples));
  read_txt_rows(source, i, 1, row.values.data());
  row.site = source.sites[static_cast<std::size_t>(i)];
  return row;
}

}  // namespace veskar::gfcore
