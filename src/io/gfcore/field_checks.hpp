// Checks of the values that writers put on a line: a value that would shift a file's columns,
// or make its line read as a comment, is refused with ValueError before anything is written.
// Shared by the stream writers, merging, conversion and the bulk-segregant output.
#pragma once

#include <string>
#include <string_view>

namespace veskar::gfcore {

// ValueError "{what} contains a TAB or line break": such a value would break a text line.
void check_text_field(std::string_view value, const std::string& what);
// ValueError "{what} is empty or contains white space": the .fam and .bim are split on white
// space, so such a value would shift their columns.
void check_plink_field(std::string_view value, const std::string& what);
// check_text_field, and ValueError "{what} begins with '#'": a VCF or HapMap line that begins
// with '#' is a comment to every reader, so the marker would be lost.
void check_text_chrom(std::string_view chrom, const std::string& what);
// check_text_chrom for a format whose reader trims Unicode white space off a line before its
// comment test (HapMap), and ValueError "{what} begins with '#' after white space".
void check_trimmed_text_chrom(std::string_view chrom, const std::string& what);

}  // namespace veskar::gfcore
