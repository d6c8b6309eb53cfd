// orvik-host: the reference host application. Serves one store on fp.sock in
// the Orvik group container until SIGTERM, SIGINT or SIGHUP.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "extension/channel/channel.h"
#include "host/wire/request.h"
#include "host/request_handler.h"
#include "host/server.h"
#include "host/store/store.h"
#include "host/watch/inotify_tree_watch.h"
#include "host/watch/store_watcher.h"
#include "host/watch/working_set_signal.h"
#include "platform/linux/linux_group_container.h"
#include "platform/posix/directories.h"
#include "platform/posix/launch_marker.h"
#include "platform/posix/xdg.h"

namespace {

// The usage under the name the program was started by: in the bundle the
// host is Orvik, built here it is orvik-host.
void printUsage(const char* argv0) {
  std::string_view program = argv0 != nullptr && *argv0 != '\0' ? argv0 : "orvik-host";
  if (auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  const std::string indent(std::string_view("usage: ").size() + program.size() + 1, ' ');
  std::string usage = "usage: " + std::string(program) +
                      " [--hidden] [--container DIR] [--store DIR] [--policy eager|lazy]\n" + indent +
                      "[--peer-check same-user|tool] [--tool PATH] [--page-size N]\n" + indent +
                      "[--idle-seconds N] [--max-connections N]\n";
  std::fputs(usage.c_str(), stderr);
}

struct Options {
  bool hidden = false;
  std::string container;
  std::string store;
  bool lazy = false;
  orvik::host::PeerCheck peerCheck = orvik::host::PeerCheck::kTool;
  std::string tool;
  int pageSize = 500;
  int idleSeconds = 30;
  int maxConnections = 64;
};

bool readInt(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
  out = static_cast<int>(value);
  return true;
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--hidden") {
      options.hidden = true;
    } else if (arg == "--container" || arg == "--store" || arg == "--tool") {
      const char* v = value();
      if (v == nullptr || *v == '\0') return false;
      (arg == "--container" ? options.container : arg == "--store" ? options.store : options.tool) = v;
    } else if (arg == "--policy") {
      const char* v = value();
      if (v == nullptr || (std::string_view(v) != "eager" && std::string_view(v) != "lazy")) return false;
      options.lazy = std::string_view(v) == "lazy";
    } else if (arg == "--peer-check") {
      const char* v = value();
      if (v == nullptr) return false;
      if (std::string_view(v) == "same-user") {
        options.peerCheck = orvik::host::PeerCheck::kSameUser;
      } else if (std::string_view(v) == "tool") {
        options.peerCheck = orvik::host::PeerCheck::kTool;
      } else {
        return false;
      }
    } else if (arg == "--page-size" || arg == "--idle-seconds" || arg == "--max-connections") {
      const char* v = value();
      int& target = arg == "--page-size" ? options.pageSize : arg == "--idle-seconds" ? options.idleSeconds
                                                                                       : options.maxConnections;
      if (v == nullptr || !readInt(v, 1, 1000000, target)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// A first look at the store for someone who starts it for the first time.
void writeSampleTree(const std::string& store) {
  ::mkdir(store.c_str(), 0755);
  ::mkdir((store + "/Documents").c_str(), 0755);
  ::mkdir((store + "/Photos").c_str(), 0755);
  std::ofstream(store + "/Welcome.txt") << "This folder is served by the Orvik reference host.\n";
  std::ofstream(store + "/Documents/Notes.txt") << "Edit me in the file manager; the host keeps every version it is sent.\n";
}

// Descriptors 0 to 2 are always open, so that no socket becomes one of them.
void ensureStandardDescriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
  }
}

// What the host has to say, on standard error unless it runs hidden.
using Say = std::function<void(const std::string&)>;

// The signals that stop the host, blocked in every thread (each inherits
// this mask), so that the main thread alone waits for them.
sigset_t blockStopSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

// The group container the host serves in: the one given, made where it is
// missing, or the extension's own. A fresh launch marker in it makes the
// host hidden.
bool findContainer(Options& options, const Say& say) {
  if (options.container.empty()) {
    orvik::LinuxGroupContainers containers;
    auto path = containers.containerPath(orvik::Channel::group());
    if (!path) {
      say("no group container for " + orvik::Channel::group());
      return false;
    }
    options.container = *path;
  } else if (!orvik::makeDirectories(options.container, 0700)) {
    say("cannot make " + options.container);
    return false;
  }
  // An extension in its sandbox cannot hand us "--hidden": the platform drops
  // the arguments of its launch. It leaves a marker in the container instead,
  // just before it starts us; a fresh one counts as "--hidden", and any one is
  // taken away, so that a later start by hand shows the host.
  if (orvik::takeLaunchMarker(options.container, std::chrono::system_clock::now()) ==
      orvik::LaunchMarkerState::kFresh) {
    options.hidden = true;
  }
  return true;
}

// The store's folder: the one given, or the user's default one, with a
// sample tree the first time.
bool findStore(Options& options, const Say& say) {
  if (!options.store.empty()) return true;
  auto data = orvik::xdg::dataHome();
  if (!data) {
    say("no data directory (set HOME or XDG_DATA_HOME)");
    return false;
  }
  std::string parent = *data + "/orvik";
  (void)orvik::makeDirectories(parent, 0700);
  options.store = parent + "/store";
  struct stat info {};
  if (::stat(options.store.c_str(), &info) != 0) writeSampleTree(options.store);
  return true;
}

// The control tool: the one given, or the one beside the host
// (Orvik.app/Contents/MacOS/orvik-files).
void findTool(Options& options) {
  if (!options.tool.empty()) return;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, static_cast<std::size_t>(n));
    options.tool = path.substr(0, path.find_last_of('/')) + "/orvik-files";
  }
}

// Opens the store without its scan: the scan of a large tree must not delay
// the socket past the extension's 20 seconds; requests wait for it instead.
orvik::Result<std::unique_ptr<orvik::host::Store>> openStore(const Options& options) {
  orvik::host::StoreOptions storeOptions;
  storeOptions.directory = options.store;
  storeOptions.lazy = options.lazy;
  storeOptions.pageSize = options.pageSize;
  storeOptions.scanOnOpen = false;
  return orvik::host::Store::open(storeOptions);
}

// Starts listening on fp.sock with the handler of the store.
orvik::Result<std::unique_ptr<orvik::host::Server>> startServer(orvik::host::RequestHandler& handler,
                                                                const Options& options) {
  orvik::host::ServerOptions serverOptions;
  serverOptions.container = options.container;
  serverOptions.peerCheck = options.peerCheck;
  serverOptions.toolPath = options.tool;
  serverOptions.idleSeconds = options.idleSeconds;
  serverOptions.maxConnections = options.maxConnections;
  return orvik::host::Server::start(handler, serverOptions);
}

// Serves the store until a stop signal comes; the exit status.
int serve(const Options& options, const Say& say, const sigset_t& stopSignals) {
  auto store = openStore(options);
  if (!store) {
    say("cannot open the store " + options.store + ": " + orvik::host::hostErrorMessage(store.error()));
    return 1;
  }
  orvik::host::RequestHandler handler(**store, options.container);
  auto server = startServer(handler, options);
  if (!server) {
    say(server.error().localizedDescription());
    return 1;
  }
  // Without the tool no peer could ever be admitted: say so rather than
  // serve nobody.
  if (options.peerCheck == orvik::host::PeerCheck::kTool && ::access(options.tool.c_str(), X_OK) != 0) {
    say("the peer check needs orvik-files, which is not at " + options.tool +
        " (pass --tool PATH, or --peer-check same-user to admit any program of this user)");
    (*server)->stop();
    return 1;
  }
  // Changes that no client of the host made (another program's, in the
  // store's folder) are told to the platform as the host application tells
  // it: `orvik-files signal`, from beside the host.
  orvik::host::WorkingSetSignal workingSet(orvik::host::signalByTool(options.tool), say);
  // The watch starts before the scan, so that nothing changed between the
  // scan and the watch's first event is missed.
  auto watch = orvik::host::InotifyTreeWatch::open(options.store);
  if (!watch) {
    say("cannot watch the store " + options.store + " (" + watch.error().localizedDescription() +
        "): what other programs change there is taken in at the next start");
  }
  // What the scan finds is not signalled: whoever started the host (the
  // extension, or the user) asks for the changes anyway.
  if (auto scanned = (*store)->scan(); !scanned) {
    say("cannot read the store " + options.store + ": " + orvik::host::hostErrorMessage(scanned.error()));
    (*server)->stop();
    return 1;
  }
  std::unique_ptr<orvik::host::StoreWatcher> watcher;
  if (watch) {
    orvik::host::StoreWatcher::Options watching;
    watching.changed = [&workingSet] { workingSet.request(); };
    watching.problem = say;
    watcher = std::make_unique<orvik::host::StoreWatcher>(**store, std::move(*watch), std::move(watching));
  }
  say("serving " + options.store + " on " + (*server)->socketPath());

  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  if (watcher) watcher->stop();
  (*server)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ensureStandardDescriptors();
  // Whoever started the host (the file-provider service runs with 077)
  // must not decide who may read the user's store: files and folders get
  // the modes of any folder of the user's own.
  ::umask(022);
  Options options;
  if (!parse(argc, argv, options)) {
    printUsage(argc > 0 ? argv[0] : nullptr);
    return 2;
  }
  // Reads options.hidden when it speaks: a launch marker may hide the host
  // after this.
  const Say say = [&options](const std::string& text) {
    if (!options.hidden) std::fprintf(stderr, "orvik-host: %s\n", text.c_str());
  };
  const sigset_t stopSignals = blockStopSignals();
  if (!findContainer(options, say) || !findStore(options, say)) return 1;
  findTool(options);
  return serve(options, say, stopSignals);
}
