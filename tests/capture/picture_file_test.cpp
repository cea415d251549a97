// Whole-or-nothing picture files: what a commit and a discard leave under the name, and which
// leftover temporaries the next picture in the folder removes.
#include "capture/encode/picture_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class PictureFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/picture_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/shot.jpg";
    std::ofstream(path) << "previous";
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string dir, path;
};

TEST_F(PictureFileTest, TheNameChangesOnlyAtACommit) {
  PictureFile f;
  ASSERT_TRUE(f.open(path));
  EXPECT_EQ(f.temporaryPath(), pictureTemporaryPath(path, getpid()));
  std::fputs("new picture", f.file());
  std::fflush(f.file());
  EXPECT_EQ(slurp(path), "previous") << "nothing of the new picture under the name before the commit";
  const std::string temp = f.temporaryPath();
  ASSERT_TRUE(f.commit());
  EXPECT_EQ(slurp(path), "new picture");
  EXPECT_FALSE(exists(temp));

  PictureFile dropped;
  ASSERT_TRUE(dropped.open(path));
  std::fputs("half a pic", dropped.file());
  const std::string dropped_temp = dropped.temporaryPath();
  dropped.discard();
  EXPECT_EQ(slurp(path), "new picture");
  EXPECT_FALSE(exists(dropped_temp));

  PictureFile nowhere;
  EXPECT_FALSE(nowhere.open(dir + "/missing/shot.jpg"));
  EXPECT_FALSE(nowhere.open(""));
}

// Only the leftovers of ended runs go: a run still writing keeps its temporary, and names that are
// not a temporary of ours stay whatever they look like.
TEST_F(PictureFileTest, OpeningRemovesOnlyTheTemporariesOfEndedRuns) {
  const pid_t ended = fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  struct Case {
    const char* legend;
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"an ended run's", pictureTemporaryPath(dir + "/old.jpg", ended), true},
      {"a running process's", pictureTemporaryPath(dir + "/live.jpg", getppid()), false},
      {"no pid", dir + "/.notes..part", false},
      {"not hidden", dir + "/old.jpg." + std::to_string(ended) + ".part", false},
      {"another suffix", dir + "/.old.jpg." + std::to_string(ended) + ".partial", false},
  };
  for (const Case& c : cases) std::ofstream(c.name) << "x";
  PictureFile f;
  ASSERT_TRUE(f.open(path));
  for (const Case& c : cases) EXPECT_EQ(exists(c.name), !c.removed) << c.legend;
  EXPECT_TRUE(exists(f.temporaryPath())) << "its own";
}

}  // namespace
