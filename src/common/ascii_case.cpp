/*
 * Builds copies of a string with ASCII letters mapped to upper or lower case, and option keys by
 * dropping '-' and '_' and lower-casing the rest.
 */
#include "common/ascii_case.hpp"

namespace veskar {

std::string to_ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string option_key(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '-' && c != '_') out.push_back(ascii_lower(c));
  return out;
}

}  // namespace veskar
