/*
 * Makes the two output files from a prefix, writes their headers, the per-variant lines and the
 * ready-made window lines, then flushes and commits both. Each step runs inside output_step, which
 * turns an OSError into a RuntimeError led by that step's text and lets every other error through
 * unchanged. The constructor must run first: it fills the two optional writers that every later
 * method dereferences. line_ is one buffer reused for every line, so its capacity carries over
 * between lines.
 */
#include "stats/bsa/write.hpp"

#include "common/error.hpp"
#include "common/number_text.hpp"

namespace veskar::bsa {

namespace {

// An output step whose system failure becomes the run's message "{what}{system text}".
template <class Step>
void output_step(const std::string& what, Step step) {
  try {
    step();
  } catch (const BoundaryError& e) {
    // Only system failures are reworded; any other kind leaves with its own type and message.
    if (e.kind() != ErrorKind::OSError) throw;
    reword(e, ErrorKind::RuntimeError, what + e.message());
  }
}

void append_raw_line(std::string& out, const std::string& name, double offset, const ChromosomeRows& g, std::size_t k) {
  out.append(name);
  out.push_back('\t');
  append_fixed(out, offset + g.pos[k], 4);
  out.push_back('\t');
  append_fixed(out, g.pos[k], 4);
  for (double v : {g.idx1[k], g.idx2[k], g.delta[k], g.ed[k], g.g[k]}) {
    out.push_back('\t');
    append_fixed(out, v, 6);
  }
  out.push_back('\n');
}

}  // namespace

BsaOutputs::BsaOutputs(const std::string& out_prefix)
    : raw_path_(out_prefix + "_raw.tsv"), smooth_path_(out_prefix + "_smooth.tsv") {
  // The raw file is created first; if that fails, the smooth file is never attempted.
  output_step("failed to create " + raw_path_ + ": ", [&] { raw_.emplace(raw_path_); });
  output_step("failed to create " + smooth_path_ + ": ", [&] { smooth_.emplace(smooth_path_); });
}

void BsaOutputs::write_headers(const std::string& bulk1, const std::string& bulk2) {
  const std::string delta_name = "Delta.SNPindex(" + bulk2 + "-" + bulk1 + ")";
  const std::string head = "chr\tpos\tpos_raw\t" + bulk1 + ".SNPindex\t" + bulk2 + ".SNPindex\t" + delta_name;
  output_step("failed to write raw header: ", [&] { raw_->write(head + "\tED\tG\n"); });
  output_step("failed to write smooth header: ", [&] { smooth_->write(head + "\tED_power\tGprime\n"); });
}

void BsaOutputs::write_raw(const std::vector<ChromosomeRows>& chromosomes, const ChromosomeAxis& axis) {
  output_step("failed to write raw data: ", [&] {
    for (std::size_t r = 0; r < axis.order.size(); ++r) {
      // r walks the axis order, so offsets[r] belongs to the chromosome at order[r], not to
      // chromosomes[r].
      const ChromosomeRows& g = chromosomes[axis.order[r]];
      for (std::size_t k = 0; k < g.pos.size(); ++k) {
        line_.clear();
        append_raw_line(line_, g.name, axis.offsets[r], g, k);
        raw_->write(line_);
      }
    }
  });
}

void BsaOutputs::write_smooth(const std::vector<std::vector<std::string>>& lines) {
  output_step("failed to write smooth data: ", [&] {
    for (const auto& chromosome : lines)
      for (const auto& l : chromosome) {
        // The stored lines have no line end, so one is added here and each line goes out in a
        // single write.
        line_.assign(l);
        line_.push_back('\n');
        smooth_->write(line_);
      }
  });
}

void BsaOutputs::commit() {
  output_step("failed to flush raw writer: ", [&] { raw_->flush(); });
  output_step("failed to flush smooth writer: ", [&] { smooth_->flush(); });
  output_step("failed to create " + raw_path_ + ": ", [&] { commit_files({&*raw_, &*smooth_}); });
}

}  // namespace veskar::bsa
