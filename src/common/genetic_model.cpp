/*
 * Maps an option word, normalised by option_key, to its GeneticModel; any other word gives
 * nullopt, and the caller raises the refusal.
 */
#include "common/genetic_model.hpp"

#include <string>

#include "common/ascii_case.hpp"

namespace veskar {

std::optional<GeneticModel> genetic_model_from_word(std::string_view text) {
  const std::string key = option_key(text);
  if (key == "add") return GeneticModel::Add;
  if (key == "dom") return GeneticModel::Dom;
  if (key == "rec") return GeneticModel::Rec;
  if (key == "het") return GeneticModel::Het;
  return std::nullopt;
}

}  // namespace veskar
