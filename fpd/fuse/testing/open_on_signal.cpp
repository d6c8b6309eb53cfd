// A reader for the folder's tests that catches SIGINT, as an interactive
// program does: it opens the path it is given for reading with a handler
// for SIGINT that does nothing (and without SA_RESTART), and prints how the
// open ended: "opened", "EINTR" for an open that the signal cut short, or
// "errno N". Exit status 0 when it opened, 1 otherwise.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {
void caught(int) {}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s path\n", argv[0]);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = caught;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  if (sigaction(SIGINT, &action, nullptr) != 0) return 2;
  int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  int error = errno;
  if (fd >= 0) {
    std::puts("opened");
    ::close(fd);
    return 0;
  }
  if (error == EINTR)
    std::puts("EINTR");
  else
    std::printf("errno %d\n", error);
  return 1;
}
