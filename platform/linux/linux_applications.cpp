#include "platform/linux/linux_applications.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvik {
namespace {

std::string_view parentOf(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view lastComponent(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string_view> bundleName(std::string_view bundlePath) {
  std::string_view name = lastComponent(bundlePath);
  for (std::string_view suffix : {std::string_view(".appex"), std::string_view(".app")}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return std::nullopt;
}

}  // namespace

std::string bundleForExecutable(std::string_view executablePath) {
  std::string_view macos = parentOf(executablePath);
  std::string_view contents = parentOf(macos);
  std::string_view bundle = parentOf(contents);
  if (lastComponent(macos) == "MacOS" && lastComponent(contents) == "Contents" && bundleName(bundle)) {
    return std::string(bundle);
  }
  return std::string(macos);
}

std::optional<std::string> bundleExecutable(std::string_view bundlePath) {
  while (bundlePath.size() > 1 && bundlePath.ends_with('/')) bundlePath.remove_suffix(1);
  auto name = bundleName(bundlePath);
  if (!name) return std::nullopt;
  return std::string(bundlePath) + "/Contents/MacOS/" + std::string(*name);
}

std::optional<std::string> LinuxApplications::mainBundlePath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  return bundleForExecutable(std::string_view(buffer, static_cast<std::size_t>(n)));
}

void LinuxApplications::openHidden(std::string_view appPath, const std::vector<std::string>& arguments) {
  auto executable = bundleExecutable(appPath);
  if (!executable) return;
  // Everything the children need is prepared before fork: after fork in a
  // threaded process only async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(executable->data());
  std::vector<std::string> copies(arguments);
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    // The application must not inherit our sockets or files.
    (void)::close_range(3, ~0U, 0);
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::_exit(0);
  }
  // The intermediate child exits at once; reaping it is the only wait.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace orvik
