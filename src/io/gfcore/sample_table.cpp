/*
 * Reads a plink-style sample table in one pass: read_sample_table releases the caller's lock and
 * runs one TableReader, which opens the file through a LineReader and walks its lines. The first
 * nonblank line fixes the shape: width_, the count of ID columns, and target_, which says where
 * each value field lands in a row. Every later line must match that width. Its IDs are appended as
 * text to per-column IdColumns and its numbers are parsed into one row of values. Errors carry the
 * file and, where a line is at fault, its number. The interrupt hook is polled about every 64 KiB
 * of text, limited to once per 50 ms.
 */
#include "io/gfcore/sample_table.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "common/error.hpp"
#include "common/field_split.hpp"
#include "common/number_text.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "io/gfcore/line_reader.hpp"
#include "io/gfcore/text_input.hpp"

namespace veskar::gfcore {

namespace {

// Marks a field of target_ that lands in no value slot: an ID field, or a value column that was
// not selected.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Text read between two interruption checks; the checks themselves are at most one per 50 ms.
constexpr std::size_t kPollBytes = std::size_t{1} << 16;
// Removed only from the first line, which is checked by line_number() == 1.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// A field shown in a message is cut after this many bytes: it may be megabytes long.
constexpr std::size_t kShownField = 60;

// A field as Python's repr shows a str: in single quotes, with backslashes, quotes and control
// characters escaped; cut (on a character boundary) when long.
std::string quoted(std::string_view s) {
  std::string out = "'";
  std::size_t end = s.size();
  // A cut steps back over UTF-8 continuation bytes so no character is split. For example, a
  // two-byte character at bytes 59 and 60 makes end 59, and that character is dropped whole.
  if (end > kShownField) {
    end = kShownField;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '\'';
  // The ellipsis sits after the closing quote and marks a cut field.
  if (end < s.size()) out += "...";
  return out;
}

// Shows at most `shown` names, then the total. For example, 25 names with shown 20 give twenty
// quoted names followed by ", ... (25 in all)".
std::string quoted_list(const std::vector<std::string>& names, std::size_t shown) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < shown; ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  if (names.size() > shown) out += ", ... (" + std::to_string(names.size()) + " in all)";
  return out;
}

// Case-sensitive: only these exact spellings make an undecided first line a header.
bool header_word(std::string_view f) { return f == "FID" || f == "#FID" || f == "IID" || f == "#IID"; }

// NA or nan in any letter case, optionally signed (nan itself parse_f64 reads already).
bool na_word(std::string_view f) {
  if (!f.empty() && (f[0] == '+' || f[0] == '-')) f.remove_prefix(1);
  return ascii_iequal(f, "na") || ascii_iequal(f, "nan");
}

// Used only to choose the error message; an infinity is refused either way.
bool infinity_word(std::string_view f) {
  if (!f.empty() && (f[0] == '+' || f[0] == '-')) f.remove_prefix(1);
  return ascii_iequal(f, "inf") || ascii_iequal(f, "infinity");
}

// Holds the state of one read. path, options and hooks are kept by reference, so a TableReader
// must not outlive the call that made it.
class TableReader {
 public:
  // poll_ is the interrupt hook limited to once per 50 ms, because the line loop may call it far
  // more often.
  TableReader(const std::string& path, const SampleTableOptions& options, const CallHooks& hooks)
      : path_(path),
        shown_(path_text(path)),
        options_(options),
        hooks_(hooks),
        poll_(rate_limited(hooks.interrupt, std::chrono::milliseconds(50))) {}

  SampleTable read() {
    // Options are checked before the file is opened, so a bad option is refused even when the file
    // does not exist.
    if (options_.missing_value && !std::isfinite(*options_.missing_value))
      value_error("missing_value must be a finite number, got " + shortest_text(*options_.missing_value));
    if (options_.columns) {
      const auto& c = *options_.columns;
      // A pairwise check for a name given twice, quadratic in the number of names asked for.
      for (std::size_t j = 0; j < c.size(); ++j)
        for (std::size_t i = 0; i < j; ++i)
          if (c[i] == c[j]) value_error("columns names " + quoted(c[j]) + " twice");
    }
    open();
    std::string_view line;
    std::vector<std::string_view> fields;
    std::size_t unpolled = 0;
    while (next_line(line)) {
      // Each line counts its bytes plus one for its line end. After 65536 bytes poll_ runs, so a
      // long parse can still be interrupted.
      unpolled += line.size() + 1;
      if (unpolled >= kPollBytes) {
        unpolled = 0;
        poll_();
      }
      // The mark is removed before splitting so it does not stick to the first field; otherwise a
      // leading FID would not be recognised as a header word.
      if (reader_->line_number() == 1 && line.starts_with(kBom)) line.remove_prefix(kBom.size());
      split_whitespace_fields(line, fields);
      // Blank lines get no width check, but they still advance the line numbers that messages and
      // `lines` report.
      if (fields.empty()) continue;
      // width_ is 0 only until the first nonblank line. A header line yields no row, while a
      // headerless first line goes on to row() as data.
      if (width_ == 0) {
        if (first_line(fields)) continue;
      }
      row(fields);
    }
    // No nonblank line was seen, so no_line either refuses the file or sets the empty shape.
    if (width_ == 0) no_line();
    // Any unused capacity is released before the table is handed out.
    out_.values.shrink_to_fit();
    out_.lines.shrink_to_fit();
    return std::move(out_);
  }

 private:
  std::string at_line() const { return shown_ + ":" + std::to_string(reader_->line_number()) + ": "; }

  void open() {
    try {
      reader_ = std::make_unique<LineReader>(open_text_bytes(path_, hooks_.interrupt));
    } catch (const TextReadError& e) {
      // An open failure is rethrown as an OSError kind, prefixed with the shown path but with no
      // line number, since no line has been read yet.
      reword(e, ErrorKind::OSError, shown_ + ": " + e.message());
    }
  }

  bool next_line(std::string_view& line) {
    try {
      return reader_->read_line(line);
    } catch (const TextReadError& e) {
      // After opening, a read error is classed by its cause. A system failure stays an OSError,
      // while damaged data (a broken gzip stream, invalid UTF-8, a line too long) becomes a
      // ValueError at the current line.
      reword(e, e.system_failure() ? ErrorKind::OSError : ErrorKind::ValueError, at_line() + e.message());
    }
  }

  // Sets the table's shape from its first line; true when that line is its header.
  bool first_line(const std::vector<std::string_view>& fields) {
    const std::size_t m = fields.size();
    // An explicit header option wins. Otherwise the first field decides: for example, "#IID" makes
    // a header and "S1" does not.
    const bool header = options_.header ? *options_.header : header_word(fields[0]);
    std::vector<std::string> names;
    if (header) {
      names.reserve(m);
      for (auto f : fields) names.emplace_back(f);
      // Only the stored name loses its '#', so "#FID IID" matches like "FID IID". The raw fields
      // keep the '#' for error text.
      if (names[0].starts_with('#')) names[0].erase(0, 1);
      // Repeated names are refused across the whole header, ID columns included.
      refuse_repeated(names);
    }
    // k is the number of ID columns. An explicit id_columns is used as given, and the header's
    // form is checked only when id_columns is absent.
    std::size_t k;
    if (options_.id_columns) {
      k = *options_.id_columns;
    } else if (header) {
      // FID must be followed by IID: "FID IID" gives 2 and "IID" gives 1. A header "FID SEX" is
      // refused, and its message quotes both of those fields.
      if (names[0] == "FID" && m >= 2 && names[1] == "IID") k = 2;
      else if (names[0] == "IID") k = 1;
      else
        value_error(at_line() + "a header must start with FID IID, #FID IID or #IID, not " +
                    quoted(names[0] == "FID" && m >= 2 ? std::string(fields[0]) + " " + std::string(fields[1])
                                                       : std::string(fields[0])));
    } else {
      // Without a header, two ID columns are assumed.
      k = 2;
    }
    // For example, id_columns 3 on a two-field line is refused here.
    if (k > m) value_error(at_line() + fields_text(m) + ", fewer than the " + std::to_string(k) + " ID columns");
    // When k equals m no value column is left. This is allowed only when id_columns or columns was
    // given; named columns then fail the lookup below.
    if (k == m && !options_.id_columns && !options_.columns)
      value_error(at_line() + "no value columns: every field is an ID (give id_columns to read IDs alone)");
    width_ = m;
    first_value_ = k;
    out_.ids.resize(k);
    if (header) column_names_ = names;
    // Every field starts unmapped, and the ID fields stay that way.
    target_.assign(m, kNone);
    if (options_.columns) {
      // Names can only be looked up in a header, and this call never returns.
      if (!header) no_header_for_columns();
      std::vector<std::string> chosen;
      for (const auto& want : *options_.columns) {
        // The search starts at k, so an ID column's name is never chosen as a value column. Header
        // names are unique, so at most one field matches.
        std::size_t j = k;
        while (j < m && names[j] != want) ++j;
        if (j == m)
          value_error(
              at_line() + "no column " + quoted(want) + "; the value columns are " +
              quoted_list(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(k), names.end()), 20));
        // Maps a header position to its place in the requested order. For example, columns {"bmi",
        // "age"} over the header FID IID age bmi give target_ = {kNone, kNone, 1, 0}.
        target_[j] = chosen.size();
        chosen.push_back(want);
      }
      out_.names = std::move(chosen);
      // select_ makes row() scatter values through target_. Columns that were not chosen are never
      // parsed, so they may hold any text.
      select_ = true;
    } else {
      // Without selection, field j goes to slot j - k, in file order after the IDs.
      for (std::size_t j = k; j < m; ++j) target_[j] = j - k;
      if (header) out_.names = std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(k), names.end());
    }
    // n_values is the width of each row of `values`.
    out_.n_values = options_.columns ? options_.columns->size() : m - k;
    return header;
  }

  void row(const std::vector<std::string_view>& fields) {
    if (fields.size() != width_)
      value_error(at_line() + fields_text(fields.size()) + ", expected " + std::to_string(width_));
    // ID fields are stored as raw text and never parsed.
    for (std::size_t i = 0; i < first_value_; ++i) out_.ids[i].push(fields[i]);
    // extend adds n_values slots for this row and returns where they start. Under selection each
    // slot is still written exactly once, because each named column matched exactly one field.
    double* out = out_.values.extend(out_.n_values);
    if (select_) {
      for (std::size_t j = first_value_; j < width_; ++j)
        if (target_[j] != kNone) out[target_[j]] = value(fields[j], j);
    } else {
      for (std::size_t j = first_value_; j < width_; ++j) *out++ = value(fields[j], j);
    }
    // The number is the physical line number, which counts the header and blank lines.
    out_.lines.push_back(static_cast<std::int64_t>(reader_->line_number()));
    ++out_.rows;
  }

  // Finite numbers pass unless they equal missing_value, and NaN or NA spellings give NaN;
  // anything else is refused. For example, with missing_value -9, both "-9" and "-9.0" give NaN.
  double value(std::string_view f, std::size_t j) const {
    const std::optional<double> v = parse_f64(f);
    if (v && std::isfinite(*v))
      return options_.missing_value && *v == *options_.missing_value ? std::numeric_limits<double>::quiet_NaN() : *v;
    // A parsed NaN and an NA spelling both become the same quiet NaN, so any sign or payload is
    // dropped.
    if ((v && std::isnan(*v)) || (!v && na_word(f))) return std::numeric_limits<double>::quiet_NaN();
    const std::string head = at_line() + "column " + column_text(j) + " holds " + quoted(f);
    // The order of the checks picks the message: text that does not parse first, then a
    // spelled-out infinity, and otherwise a parsed infinity the text did not spell, reported as
    // out of range.
    if (!v) value_error(head + ", not a number");
    if (infinity_word(f)) value_error(head + ", not a finite number");
    value_error(head + ", beyond the float64 range");
  }

  std::string column_text(std::size_t j) const {
    // Without a header, a column is named by its 1-based field number. j counts the ID fields too,
    // since column_names_ holds the whole header.
    return column_names_.empty() ? std::to_string(j + 1) : quoted(column_names_[j]);
  }

  static std::string fields_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " field" : " fields"); }

  // Collects each repeated name once, in the order of its second appearance. For example, A B A B
  // A gives 'A', 'B'.
  void refuse_repeated(const std::vector<std::string>& names) const {
    std::vector<std::string> repeated;
    for (std::size_t j = 0; j < names.size(); ++j) {
      bool seen = false;
      for (std::size_t i = 0; i < j && !seen; ++i) seen = names[i] == names[j];
      bool listed = false;
      for (const auto& r : repeated) listed = listed || r == names[j];
      if (seen && !listed) repeated.push_back(names[j]);
    }
    if (!repeated.empty()) value_error(at_line() + "column names repeat: " + quoted_list(repeated, 20));
  }

  [[noreturn]] void no_header_for_columns() const {
    // No line number is given, because the header is missing from the file as a whole.
    value_error(shown_ + ": columns selects value columns by name, but the table has no header");
  }

  // A file without any field.
  void no_line() {
    // An empty file cannot meet header true or named columns. Otherwise it gives the requested ID
    // columns (2 when unset), no rows and no values.
    if (options_.header.value_or(false)) value_error(shown_ + ": no header: the file holds no fields");
    if (options_.columns) no_header_for_columns();
    out_.ids.resize(options_.id_columns.value_or(2));
  }

  const std::string& path_;
  std::string shown_;
  const SampleTableOptions& options_;
  const CallHooks& hooks_;
  std::function<void()> poll_;
  std::unique_ptr<LineReader> reader_;
  std::size_t width_ = 0;                  // fields of every line; 0 before the first
  std::size_t first_value_ = 0;            // the ID columns before it
  std::vector<std::string> column_names_;  // the header's, all of them; empty without one
  std::vector<std::size_t> target_;        // each field's column in the values, or kNone
  // Set when columns chose the values, so rows are scattered through target_ instead of copied in
  // order.
  bool select_ = false;
  // Built up in place while reading and moved out by read(), which is meant to be called once.
  SampleTable out_;
};

}  // namespace

// The whole read, open included, runs inside hooks.unlocked. The reader is a temporary, so the
// arguments it holds by reference outlive it.
SampleTable read_sample_table(const std::string& path, const SampleTableOptions& options, const CallHooks& hooks) {
  SampleTable out;
  hooks.unlocked([&] { out = TableReader(path, options, hooks).read(); });
  return out;
}

}  // namespace veskar::gfcore
