/*
 * Builds the merge's chromosome sort key: a name that reads as a 32-bit decimal after trimming and
 * prefix stripping sorts as that number, and any other name sorts after every number by its
 * trimmed text.
 */
#include "io/gmerge/chrom_key.hpp"

#include <limits>

#include "common/utf8.hpp"
#include "io/gfcore/site_info.hpp"

namespace veskar::gmerge {

namespace {

std::string_view strip_repeated(std::string_view s, std::string_view prefix) noexcept {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

ChromKey chromosome_sort_key(std::string_view name) {
  const std::string_view s = trim_unicode_space(name);
  // The order matters: "chrChr5" becomes "5", but "Chrchr5" leaves "chr5", which does not parse
  // and is named.
  const std::string_view t = strip_repeated(strip_repeated(s, "chr"), "Chr");
  ChromKey key;
  if (gfcore::parse_i32_decimal(t, key.number)) return key;
  key.named = true;
  key.number = std::numeric_limits<std::int32_t>::max();
  key.name.assign(s);
  return key;
}

}  // namespace veskar::gmerge
