// The genetic models, by which a marker's values enter a scan or pass the readers' filter:
// "add", "dom", "rec" or "het", read as option words (common/ascii_case.hpp: any case, '-' and
// '_' ignored). Each caller raises the refusal with its own error kind.
#pragma once

#include <optional>
#include <string_view>

namespace veskar {

enum class GeneticModel { Add = 0, Dom = 1, Rec = 2, Het = 3 };

// The message every caller refuses an unknown model with.
inline constexpr std::string_view kGeneticModelChoices = "model must be one of: add, dom, rec, het";

// The model a word names, or nullopt for any other word.
std::optional<GeneticModel> genetic_model_from_word(std::string_view text);

}  // namespace veskar
