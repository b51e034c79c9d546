/*
 * Drives the rotating log file writer with small size limits and hand-picked times, then compares
 * the directory's contents with the expected file names. Most tests pass the time to WriteAt,
 * because a backup's name comes from the minute of the rotation and would otherwise depend on the
 * clock. The last test goes through the global logger instead.
 */
#include "log/logfile.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "log/log.h"

namespace bf::log::logfile {
namespace {

namespace fs = std::filesystem;

class LogfileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart; a directory left by an earlier
    // run is cleared first.
    dir_ = fs::temp_directory_path() / ("bf-logfile-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "agent.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened reads as an empty string.
  std::string read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::set<std::string> names() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  // 2026-01-12 09:31:xx UTC
  static Time at(int minute, int second = 0) { return Time::fromUnix(1768210260 + (minute - 31) * 60 + second); }

  fs::path dir_;
  std::string path_;
};

TEST_F(LogfileTest, RotatesBeforeALineWouldOverflow) {
  // Each line is 60 bytes with its newline. The second would bring the file to 120, over the 100
  // allowed, so the first is moved to a backup before the second is written.
  auto w = Writer::New(path_, Options{.MaxSize = 100, .MaxBackups = 0});
  ASSERT_TRUE(w) << w.error().text();
  const std::string line(59, 'a');
  ASSERT_TRUE((*w)->WriteAt(line + "\n", at(31)));
  ASSERT_TRUE((*w)->WriteAt(std::string(59, 'b') + "\n", at(31)));
  EXPECT_EQ(read(path_), std::string(59, 'b') + "\n");
  EXPECT_EQ(read(path_ + ".20260112.0931"), line + "\n");
  // A single write larger than the limit goes whole into a fresh file.
  ASSERT_TRUE((*w)->WriteAt(std::string(300, 'c'), at(32)));
  EXPECT_EQ(read(path_).size(), 300u);
}

TEST_F(LogfileTest, SameMinuteRotationsGetIndices) {
  auto w = Writer::New(path_, Options{.MaxSize = 10, .MaxBackups = 0});
  ASSERT_TRUE(w);
  // Ten bytes just fill the file, so each write after the first rotates: four writes leave three
  // backups. With MaxBackups 0 none of them is removed.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*w)->WriteAt("123456789\n", at(31, i)));
  EXPECT_EQ(names(), (std::set<std::string>{"agent.log", "agent.log.20260112.0931", "agent.log.20260112.0931.1",
                                            "agent.log.20260112.0931.2"}));
}

TEST_F(LogfileTest, KeepsAtMostMaxBackups) {
  std::ofstream(path_ + ".20260112.0931") << "old";
  std::ofstream(path_ + ".20260112.0932") << "newer";
  // The suffix is not a timestamp, so this file neither counts as a backup nor gets deleted.
  std::ofstream(path_ + ".unrelated") << "x";
  auto w = Writer::New(path_, Options{.MaxSize = 10, .MaxBackups = 2});
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->WriteAt("123456789\n", at(33)));
  // This write rotates, making a third backup, 0933; with two allowed, the oldest, 0931, goes.
  ASSERT_TRUE((*w)->WriteAt("123456789\n", at(33)));
  EXPECT_EQ(names(), (std::set<std::string>{"agent.log", "agent.log.20260112.0932", "agent.log.20260112.0933",
                                            "agent.log.unrelated"}));
  auto listed = (*w)->listBackups();
  ASSERT_EQ(listed.size(), 2u);
  // The list starts with the newest backup.
  EXPECT_EQ(listed[0].ts, "20260112.0933");
}

TEST_F(LogfileTest, RecreatesRemovedFileAndUnlimitedSize) {
  auto w = Writer::New(path_, Options{});
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("one\n"));
  fs::remove(path_);
  // The writer has to notice that its path is gone and create the file anew.
  ASSERT_TRUE((*w)->Write("two\n"));
  EXPECT_EQ(read(path_), "two\n");
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE((*w)->Write("0123456789\n"));
  EXPECT_EQ(names().size(), 1u) << "MaxSize 0 never rotates";
}

TEST_F(LogfileTest, OpenErrorsAreReported) {
  // The writer does not create the parent directory.
  auto w = Writer::New((dir_ / "missing" / "agent.log").string(), Options{});
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().text().find("agent.log"), std::string::npos);
}

TEST_F(LogfileTest, LoggerWritesWholeLinesToTheFile) {
  ASSERT_TRUE(bf::log::UseLogfile(path_, Options{.MaxSize = 1000000, .MaxBackups = 5}));
  bf::log::Printf("hello %s", "file");
  // Takes the global logger off the file before TearDown deletes its directory.
  bf::log::UseStderr();
  EXPECT_NE(read(path_).find("[INFO] pid["), std::string::npos);
  EXPECT_TRUE(read(path_).ends_with("hello file\n"));
}

}  // namespace
}  // namespace bf::log::logfile
