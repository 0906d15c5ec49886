#pragma once
#include <filesystem>

namespace zorvi::scheduler {

// Where the signed-in user's id is kept for the engine (scheduled-tasks-user.txt); only the path,
// the file is read by the engine when it needs it.
struct ActiveUserPath {
  std::filesystem::path path;
};

}  // namespace zorvi::scheduler
