// Whether a host path, with every link resolved, lies inside a root folder.
// Overlay and patch paths come from user- or download-supplied trees.
#pragma once

#include <filesystem>

bool IsPathInsideRoot(const std::filesystem::path& path, const std::filesystem::path& root);
