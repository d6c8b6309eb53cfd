// The whole stack of one user under chaos, set up as scripts/main sets it up
// but in a home of the run's own: the reference host started hidden on the
// default store (~/.local/share/orvik/store), the installed file-provider
// service started by the control tool, the extension registered, the domain
// added and its folder mounted (~/.local/share/CloudStorage/library).
//
// Nothing here is started in a special way, so that what comes back after a
// kill comes back as it does for a user: the extension launches the host
// hidden when nobody answers, the service starts the extension when a call
// needs it, and any client (the host's signal among them) starts the service.
// The runner only makes sure, after a kill, that whatever is still down is
// started the same way.
//
// Every process is found in /proc by the run's mark in its environment and
// by its executable, so processes that detached from the runner (the
// service, a host the extension launched) are found and ended all the same.
// The runner is their subreaper: whatever they leave when killed is
// collected here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvik::chaos {

struct StackPaths {
  std::string app;           // Orvik.app
  std::string fpctl;         // the driver
  std::string buildService;  // fpd of the build
  std::string installedService;  // where the tool starts the service from
};

// The program a process runs, as /proc shows it (without " (deleted)").
[[nodiscard]] std::string executableOf(pid_t pid);

enum class Part { kHost, kExtension, kService };
[[nodiscard]] const char* nameOf(Part part);

class Stack {
 public:
  // home: an empty folder; mark: "KEY=VALUE" in the environment of this
  // process and so of everything it starts.
  Stack(StackPaths paths, std::string home, std::string mark);

  // The host serving, the service running with the extension registered,
  // the domain added and its folder mounted.
  [[nodiscard]] Status start();
  // Ends everything of the run and unmounts the folder; says what would not
  // go, having done all it could.
  Status stop();

  [[nodiscard]] std::vector<pid_t> pids(Part part) const;
  // SIGKILL to every process of the part; says which pids were killed once
  // they have gone.
  [[nodiscard]] std::vector<pid_t> kill(Part part);
  // Starts what is down as a user's programs would: the host hidden, the
  // service through the tool, and waits for the folder to answer.
  [[nodiscard]] Status restoreAll(std::chrono::seconds bound);
  // Whether the folder is mounted and its service answers.
  [[nodiscard]] bool folderAnswers() const;

  // orvik-files signal, and fpctl's view of the domain.
  void signal() const;
  [[nodiscard]] std::string status() const;
  [[nodiscard]] std::string refused() const;
  // Ends a FUSE connection that no longer answers, so that calls stuck in
  // it return.
  void abortFolder() const;

  // Collects the processes that were handed to the runner and have ended.
  static void reapAdopted();

  [[nodiscard]] const std::string& folder() const { return folder_; }
  [[nodiscard]] const std::string& store() const { return store_; }
  [[nodiscard]] std::string serviceLog() const { return state_ + "/orvik-fpd/fpd.log"; }
  [[nodiscard]] std::string tool() const { return paths_.app + "/Contents/MacOS/orvik-files"; }

 private:
  [[nodiscard]] Status startHost();
  [[nodiscard]] Status startService();
  // The fpd the tool starts: the one beside it, else the installed one.
  [[nodiscard]] std::string serviceProgram() const;

  StackPaths paths_;
  std::string home_;
  std::string mark_;
  std::string state_;
  std::string data_;
  std::string container_;
  std::string store_;
  std::string folder_;
};

}  // namespace orvik::chaos
