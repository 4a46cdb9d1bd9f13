// The POSIX side of the files: paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"

namespace {

TEST(Paths, TheSettingsFileLiesBesideTheExecutable) {
  struct Case {
    std::string path;
    std::string beside;
  };
  // The cases include a root path, which keeps its single leading slash, a relative path, and a
  // bare name with no slash, which gives just the sibling's name.
  const std::vector<Case> cases = {
      {"/opt/保育/hoiku-claim", "/opt/保育/設定.txt"},
      {"/hoiku-claim", "/設定.txt"},
      {"build/hoiku-claim", "build/設定.txt"},
      {"hoiku-claim", "設定.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathBeside(c.path, "設定.txt"), c.beside) << c.path;
  }
}

}  // namespace
