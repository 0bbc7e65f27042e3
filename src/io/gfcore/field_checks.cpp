/*
 * Two helpers detect TAB or line-break bytes and Unicode white space. Each public check tests the
 * value and raises value_error with the caller's label. The chromosome checks add tests for a
 * leading '#'.
 */
#include "io/gfcore/field_checks.hpp"

#include "common/error.hpp"
#include "common/utf8.hpp"

namespace veskar::gfcore {

namespace {

bool has_tab_or_break(std::string_view s) noexcept { return s.find_first_of("\t\n\r") != std::string_view::npos; }

bool has_space(std::string_view s) noexcept {
  // Tests every byte offset, so a multi-byte space is found wherever it begins.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (unicode_space_at(s, i) != 0) return true;
  return false;
}

}  // namespace

void check_text_field(std::string_view value, const std::string& what) {
  if (has_tab_or_break(value)) value_error(what + " contains a TAB or line break");
}

void check_plink_field(std::string_view value, const std::string& what) {
  if (value.empty() || has_space(value)) value_error(what + " is empty or contains white space");
}

void check_text_chrom(std::string_view chrom, const std::string& what) {
  check_text_field(chrom, what);
  // Only the first byte matters: a '#' later in the value leaves the line a data line.
  if (!chrom.empty() && chrom[0] == '#') value_error(what + " begins with '#'");
}

void check_trimmed_text_chrom(std::string_view chrom, const std::string& what) {
  check_text_chrom(chrom, what);
  // The line begins with the chromosome: its first byte after white space is the reader's.
  const std::string_view t = trim_unicode_space(chrom);
  // For example, " #1" passes check_text_chrom, but after trimming it begins with '#' and is
  // refused here.
  if (!t.empty() && t[0] == '#') value_error(what + " begins with '#' after white space");
}

}  // namespace veskar::gfcore
