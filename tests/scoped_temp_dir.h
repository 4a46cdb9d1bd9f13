// A temporary directory that removes itself and all it holds when it goes out
// of scope, so that a test that fails halfway leaves nothing behind.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

class ScopedTempDir {
 public:
  // A fresh directory under the system's temporary directory, its name
  // beginning with prefix.
  explicit ScopedTempDir(const std::string& prefix = "hoiku-test") {
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / (prefix + "-XXXXXX")).string();
    if (error || mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a temporary directory " << pattern;
      return;
    }
    path_ = pattern;
  }
  ScopedTempDir(ScopedTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(ScopedTempDir&&) = delete;

  ~ScopedTempDir() {
    if (path_.empty()) {
      return;
    }
    // Directories that a test made read-only (or unreadable) are opened up
    // first: their entries could not be removed otherwise.
    makeRemovable(path_);
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    if (error) {
      ADD_FAILURE() << "cannot remove " << path_ << ": " << error.message();
    }
  }

  const std::string& path() const { return path_; }

 private:
  static void makeRemovable(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 error);
    for (std::filesystem::directory_iterator entry(dir, error), end; !error && entry != end;
         entry.increment(error)) {
      std::error_code statusError;
      if (std::filesystem::is_directory(std::filesystem::symlink_status(entry->path(), statusError))) {
        makeRemovable(entry->path());
      }
    }
  }

  std::string path_;
};
