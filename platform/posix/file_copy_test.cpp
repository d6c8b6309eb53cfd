#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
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

}  // namespace
}  // namespace orvik
