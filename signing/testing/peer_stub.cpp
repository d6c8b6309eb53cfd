// A stand-in peer for the code-signing tests, copied into bundles and signed
// (or not) by each test: it connects to the Unix socket named by its one
// argument and stays until the other side sends a byte or closes.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix/descriptor_io.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof address.sun_path) return 2;
  std::strcpy(address.sun_path, argv[1]);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 1;
  char byte;
  (void)orvik::readSome(fd, &byte, 1);
  ::close(fd);
  return 0;
}
