// The listening socket that a service manager opened for the service and
// handed over when it started it (systemd's socket activation): the
// variables LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES, and the descriptors
// from 3 on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"

namespace orvik::fpd {

// The first descriptor a service manager hands over.
inline constexpr int kFirstHandedOverDescriptor = 3;

// What the service manager put into the environment; a variable that is
// not set is nothing.
struct Handover {
  std::optional<std::string> pid;    // LISTEN_PID: the process the sockets are for
  std::optional<std::string> count;  // LISTEN_FDS: how many, from the first descriptor on
  std::optional<std::string> names;  // LISTEN_FDNAMES: their names, separated by ':'
};

// The handover of this process's environment. The variables are taken out
// of it, so that no program this process starts takes them for its own.
// REQUIRES: called before any other thread runs (it changes the environment).
[[nodiscard]] Handover takeHandover();

// The listening Unix stream socket named `name` among those handed over to
// process `self`: nothing when none were handed to it (no variables, or
// they are meant for another process); an error when some were but none
// is a listening Unix stream socket of that name (a single socket without
// names counts as the one). Every descriptor handed over is made
// close-on-exec, and those that are not the one are closed.
[[nodiscard]] Result<std::optional<int>> handedOverListener(const Handover& handover, pid_t self,
                                                            std::string_view name,
                                                            int first = kFirstHandedOverDescriptor);

}  // namespace orvik::fpd
