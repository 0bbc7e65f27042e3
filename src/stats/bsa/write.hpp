// Writing the two outputs: "{prefix}_raw.tsv" (one line per kept variant) and
// "{prefix}_smooth.tsv" (one line per window). Both are written under temporary names and
// appear under their own only when commit() finishes, together.
//
// Every system failure is RuntimeError "{step}{system text}", the step being "failed to create
// {path}: ", "failed to write raw header: ", "failed to write smooth header: ", "failed to
// write raw data: ", "failed to write smooth data: ", "failed to flush raw writer: ", "failed
// to flush smooth writer: ", or, for the renames, "failed to create {raw path}: ".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/output_file.hpp"
#include "stats/bsa/chromosomes.hpp"

namespace veskar::bsa {

class BsaOutputs {
 public:
  // Creates the raw file, then the smooth one.
  explicit BsaOutputs(const std::string& out_prefix);
  const std::string& raw_path() const { return raw_path_; }
  const std::string& smooth_path() const { return smooth_path_; }
  // The column names of both files; bulk2's delta is named Delta.SNPindex({bulk2}-{bulk1}).
  void write_headers(const std::string& bulk1, const std::string& bulk2);
  // Every kept variant, chromosome by chromosome in axis order: name, offset + pos, pos, then
  // idx1, idx2, delta, ED and G with 6 decimals (positions with 4).
  void write_raw(const std::vector<ChromosomeRows>& chromosomes, const ChromosomeAxis& axis);
  // Lines without their line end, as smooth_chromosomes gives them.
  void write_smooth(const std::vector<std::vector<std::string>>& lines);
  // Flushes the raw file, then the smooth one, then puts both under their names.
  void commit();

 private:
  std::string raw_path_, smooth_path_;
  std::optional<OutputFile> raw_, smooth_;
  std::string line_;
};

}  // namespace veskar::bsa
