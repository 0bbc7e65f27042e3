// Test files written to the system's temporary directory, named by the process so that test
// runs in parallel do not meet.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

// Writes bytes to a file named "{pid}_{name}" in the temporary directory; returns its path.
inline std::string write_temp(const std::string& name, const std::string& bytes) {
  const auto path = std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "_" + name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}
