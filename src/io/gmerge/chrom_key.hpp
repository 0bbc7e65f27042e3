// Chromosome order of the merge walk: numeric names first by number, then every other name
// bytewise. "chr" and "Chr" prefixes are ignored for the number, so chr2 < chr10 < chrX.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace veskar::gmerge {

struct ChromKey {
  bool named = false;       // false: a number
  std::int32_t number = 0;  // 2147483647 for a name
  std::string name;         // the trimmed name (prefix kept), empty for a number

  friend std::strong_ordering operator<=>(const ChromKey& a, const ChromKey& b) noexcept {
    if (auto c = a.named <=> b.named; c != 0) return c;
    if (auto c = a.number <=> b.number; c != 0) return c;
    return a.name.compare(b.name) <=> 0;
  }
  friend bool operator==(const ChromKey&, const ChromKey&) = default;
};

// Trims Unicode white space, strips every leading "chr", then every leading "Chr", and reads
// the rest as a signed 32-bit decimal (optional sign, digits only): (false, number, "") on
// success, else (true, 2147483647, trimmed name).
ChromKey chromosome_sort_key(std::string_view name);

}  // namespace veskar::gmerge
