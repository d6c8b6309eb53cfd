// The whole Orvik stack of one user, from the build tree, as a user runs it:
// the reference host of the assembled Orvik.app serving a store, the build's
// file-provider service fpd with the bundle's extension registered by the
// build's pluginkit, and the domain "library" added by the bundle's
// orvik-files, which fpd shows as its FUSE folder. HOME and the XDG folders of
// every one of these processes point into a folder of the stack's own, so
// nothing of the machine's user is read or changed; nothing needs to be
// installed or trusted.
//
// The host is started by the stack rather than launched hidden by the
// extension, so that it serves the given store with the given policy, and it
// admits the extension by user (`--peer-check same-user`): the genuine check
// by the signing tool would need the machine to trust the build's key, and
// it runs once per extension process (the host hands out a token), never per
// operation, so it takes nothing from what is measured.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "bench/folders/process.h"
#include "base/error.h"

namespace orvik::bench {

// Where the build put the stack's programs.
struct StackPrograms {
  std::string app;        // Orvik.app
  std::string fpd;        // the service
  std::string fpctl;      // its driver
  std::string pluginkit;  // the registry's utility
};

struct StackOptions {
  std::string home;   // an empty folder: the stack's user's home
  std::string store;  // the host's store (its tree is taken in on the first start)
  bool eager = false;  // the host's policy: every file downloaded, or each when opened
};

class OrvikStack {
 public:
  // The host serving the store (once it has taken in the tree there), the
  // service running and the extension registered. The domain is not added
  // yet.
  [[nodiscard]] static Result<std::unique_ptr<OrvikStack>> start(const StackPrograms& programs,
                                                                  const StackOptions& options);
  OrvikStack(const OrvikStack&) = delete;
  OrvikStack& operator=(const OrvikStack&) = delete;
  // Stops everything (see stop()).
  ~OrvikStack();

  // Adds the domain and waits until its folder is mounted.
  [[nodiscard]] Status show();
  // Removes the domain: its folder is unmounted and its replica deleted.
  [[nodiscard]] Status withdraw();
  // Stops the service (which takes the folder down), the host, and any
  // process still running with the stack's state folder; says what went
  // wrong on the way, having done all it could.
  Status stop();

  [[nodiscard]] const std::string& folder() const { return folder_; }
  // The downloaded contents of the domain's replica, a file per item.
  [[nodiscard]] const std::string& cache() const { return cache_; }
  [[nodiscard]] std::optional<pid_t> servicePid() const;
  [[nodiscard]] std::optional<pid_t> extensionPid() const;

 private:
  OrvikStack(const StackPrograms& programs, const StackOptions& options);
  [[nodiscard]] Command command(std::vector<std::string> argv, const std::string& log = {}) const;
  [[nodiscard]] std::string tool() const { return programs_.app + "/Contents/MacOS/orvik-files"; }

  StackPrograms programs_;
  StackOptions options_;
  std::string state_;
  std::string data_;
  std::string folder_;
  std::string cache_;
  std::vector<std::string> environment_;
  Daemon host_;
  bool stopped_ = false;
};

}  // namespace orvik::bench
