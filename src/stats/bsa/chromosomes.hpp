// Chromosomes: the rule that names them, their order, the kept variants of each, and their
// place on one axis (laid end to end in order, with gaps of 2% of the genome).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veskar::bsa {

// Trimmed, upper-cased (full Unicode), a leading "CHR" dropped, trimmed again; nothing for an
// empty name, NA, NAN or NULL; a number becomes its value truncated to a 64-bit integer
// (chr01, Chr1 and 1.0 are all "1").
std::optional<std::string> normalise_chromosome(std::string_view field);
// Numeric names first, by value; then byte order (a proper prefix first). Returns <0, 0, >0.
int compare_chromosomes(const std::string& a, const std::string& b);

// The kept variants of one chromosome in input order: position and row statistics.
struct ChromosomeRows {
  std::string name;
  std::vector<double> pos, idx1, idx2, delta, ed, g;
};

// Chromosomes in output order and where each starts on the axis.
struct ChromosomeAxis {
  std::vector<std::size_t> order;  // indices into the chromosomes, compare_chromosomes order
  std::vector<double> offsets;     // offsets[r] for the chromosome order[r]
};
// The axis of chromosomes that each hold a variant; those that compare equal keep their input
// order. The genome is the sum of each chromosome's last position; a chromosome starts at the
// previous one's offset plus its last position plus the gap, floor(0.02 * genome).
ChromosomeAxis lay_out_chromosomes(const std::vector<ChromosomeRows>& chromosomes);

}  // namespace veskar::bsa
