#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/posix/posix_socket.h"
#include "platform/posix/unix_address.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// A home of 200 bytes puts the container's socket far beyond the 107 bytes
// of sockaddr_un: it is bound and connected through its folder.
TEST(LinuxSocketPathTest, ASocketUnderALongFolderIsBoundAndReachedWhereItIs) {
  testing::TempDir tree;
  std::string folder = tree.path();
  while (folder.size() < 200) folder += "/" + std::string(std::min<std::size_t>(40, 200 - folder.size()), 'h');
  ASSERT_TRUE(fs::create_directories(folder));
  const std::string path = folder + "/group-containers/ORVIKTEAM0.com.zolvane.orvik/fp.sock";
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_GT(path.size(), sizeof(sockaddr_un::sun_path));

  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(bindUnixSocket(listener, path), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 4), 0);
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);  // the socket file is where its path says
  EXPECT_TRUE(S_ISSOCK(info.st_mode));

  int descriptors = testing::openDescriptorCount();
  PosixUnixSockets sockets;
  auto connected = sockets.connect(path);
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ(testing::openDescriptorCount(), descriptors + 1) << "the folder's descriptor stayed open";
  int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const char hello[] = "hello";
  ASSERT_EQ(::send(accepted, hello, 5, 0), 5);
  std::byte buffer[8];
  EXPECT_EQ(connected->read(buffer).bytes, 5);
  ::close(accepted);
  ::close(listener);

  // What cannot be reached that way fails as a path that is too long.
  const struct {
    std::string path;
    int error;
  } unreachable[] = {
      {folder + "/" + std::string(100, 'n'), ENAMETOOLONG},  // the last component alone is too long
      {"/" + std::string(120, 'n'), ENAMETOOLONG},
      {folder + "/missing/fp.sock", ENOENT},
  };
  for (const auto& c : unreachable) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bindUnixSocket(fd, c.path), -1) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
    ::close(fd);
    EXPECT_EQ(connectUnixSocket(c.path), -1) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
  EXPECT_EQ(testing::openDescriptorCount(), descriptors);
}

}  // namespace
}  // namespace orvik
