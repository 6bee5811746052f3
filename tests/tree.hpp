// Removing a tree that tests made, for the test harness and its main.
#pragma once

#include <filesystem>
#include <string>
#include <sys/stat.h>

inline void removeTree(const std::string& path)
{
    std::error_code ec;
    // Directories a test made unwritable must not keep their entries.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            chmod(it->path().c_str(), 0755);
    }
    chmod(path.c_str(), 0755);
    std::filesystem::remove_all(path, ec);
}
