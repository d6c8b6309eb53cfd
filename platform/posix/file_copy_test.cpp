#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/posix/descriptor_io.h"
#include "platform/posix/file_copy.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

class FileCopyTest : public ::testing::Test {
 protected:
  Descriptor create(const std::string& name) {
    return Descriptor(::open((dir.path() + "/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  Descriptor open(const std::string& name) {
    return Descriptor(::open((dir.path() + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  }
  std::string contents(const std::string& name) { return testing::readFile(dir.path() + "/" + name); }

  testing::TempDir dir;
};

TEST_F(FileCopyTest, AWholeFileArrivesByteForByte) {
  std::string bytes;
  for (int i = 0; i < (3 << 20) + 7; ++i) bytes += static_cast<char>(i * 131 % 251);
  std::ofstream(dir.path() + "/source", std::ios::binary) << bytes;
  Descriptor in = open("source");
  Descriptor out = create("copy");
  auto method = copyFileBytes(in.get(), out.get(), "source");
  ASSERT_TRUE(method.has_value()) << method.error().localizedDescription();
  EXPECT_NE(*method, CopyMethod::kReadWrite) << "a regular file here is copied in the kernel";
  EXPECT_EQ(contents("copy"), bytes);
}

TEST_F(FileCopyTest, TheCopyStartsWhereTheSourceStands) {
  std::ofstream(dir.path() + "/source") << "skipped|copied";
  Descriptor in = open("source");
  ASSERT_EQ(::lseek(in.get(), 8, SEEK_SET), 8);
  Descriptor out = create("copy");
  auto method = copyFileBytes(in.get(), out.get(), "source");
  ASSERT_TRUE(method.has_value());
  EXPECT_NE(*method, CopyMethod::kClone) << "a clone would take the whole file";
  EXPECT_EQ(contents("copy"), "copied");
}

TEST_F(FileCopyTest, WhatTheKernelCannotCopyIsReadAndWritten) {
  // A pipe is neither a clone's nor copy_file_range's nor sendfile's source.
  auto pipe = openPipe();
  ASSERT_TRUE(pipe.has_value());
  const std::string text(100000, 'p');
  std::thread writer([&, fd = pipe->writeEnd.release()] {
    (void)writeAll(fd, text);
    ::close(fd);
  });
  Descriptor out = create("copy");
  auto method = copyFileBytes(pipe->readEnd.get(), out.get(), "the pipe");
  writer.join();
  ASSERT_TRUE(method.has_value()) << method.error().localizedDescription();
  EXPECT_EQ(*method, CopyMethod::kReadWrite);
  EXPECT_STREQ(copyMethodName(*method), "read/write");
  EXPECT_EQ(contents("copy"), text);
}

TEST_F(FileCopyTest, AFailureNamesTheSourceAndKeepsItsErrno) {
  std::ofstream(dir.path() + "/source") << "x";
  Descriptor in = open("source");
  Descriptor readOnly = open("source");
  auto failed = copyFileBytes(in.get(), readOnly.get(), "the source");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().domain, NSPOSIXErrorDomain);
  EXPECT_EQ(failed.error().code, EBADF);
  EXPECT_NE(failed.error().localizedDescription().find("the source"), std::string::npos);
}

TEST_F(FileCopyTest, AFileCopiedByNameIsANewPrivateFileWithTheSameBytes) {
  std::ofstream(dir.path() + "/source", std::ios::binary) << std::string("a\0b", 3);
  std::ofstream(dir.path() + "/copy", std::ios::binary) << "a longer file that was there before";
  ::chmod((dir.path() + "/copy").c_str(), 0644);
  ASSERT_TRUE(copyFileContents(dir.path() + "/source", dir.path() + "/copy"));
  EXPECT_EQ(contents("copy"), std::string("a\0b", 3)) << "what was there is replaced";

  ASSERT_TRUE(copyFileContents(dir.path() + "/source", dir.path() + "/new"));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "nobody else may read a new copy";

  auto missing = copyFileContents(dir.path() + "/absent", dir.path() + "/other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_NE(missing.error().localizedDescription().find("open " + dir.path() + "/absent"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/other"));
}

TEST_F(FileCopyTest, SameBytesComparesEveryByteAcrossChunks) {
  std::string big(200000, 'x');
  std::string changedAtTheEnd = big;
  changedAtTheEnd.back() = 'y';
  const struct {
    const char* name;
    std::string a, b;
    bool same;
  } cases[] = {
      {"both empty", "", "", true},
      {"equal, over several chunks", big, big, true},
      {"one byte differs after the first chunk", big, changedAtTheEnd, false},
      {"a prefix", big, big.substr(0, big.size() - 1), false},
      {"a NUL byte counts", std::string("a\0", 2), "a", false},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.path() + "/a", std::ios::binary | std::ios::trunc) << c.a;
    std::ofstream(dir.path() + "/b", std::ios::binary | std::ios::trunc) << c.b;
    EXPECT_EQ(sameFileBytes(dir.path() + "/a", dir.path() + "/b"), c.same) << c.name;
  }
  EXPECT_FALSE(sameFileBytes(dir.path() + "/a", dir.path() + "/absent"));
}

}  // namespace
}  // namespace orvik
