// The last teardown of a benchmark run, whichever way the run ends (normally,
// an error, ^C, a kill): a process forked before anything else waits for the
// end of a pipe that only the benchmark holds, and then stops every process
// that carries the run's mark in its environment (daemons that detached from
// the benchmark included), unmounts whatever is still mounted under the run's
// folder, and removes the folder unless something there could not be
// unmounted. What the benchmark takes down in order itself, it finds gone.
#pragma once

#include <sys/types.h>

#include <string>

namespace orvik::bench {

class Reaper {
 public:
  // Forks the reaper; call it while this process has no other thread.
  // Returns an inactive reaper when the fork fails.
  static Reaper start(const std::string& folder, const std::string& mark);
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  Reaper(Reaper&& other) noexcept;
  Reaper& operator=(Reaper&&) = delete;
  ~Reaper();

  [[nodiscard]] bool active() const { return pid_ > 0; }
  // Lets the reaper tear down now and waits for it (at most a minute).
  void finish();

 private:
  Reaper(pid_t pid, int pipe) : pid_(pid), pipe_(pipe) {}
  pid_t pid_ = -1;
  int pipe_ = -1;
};

// The teardown itself: what the reaper does, for use where no reaper runs.
void tearDownRun(const std::string& folder, const std::string& mark);

}  // namespace orvik::bench
