// One schedule of the sync engine's simulation: the real engine (its
// replica on SQLite in a scratch folder, its cache files, its threads on a
// seeded scheduler) between a user working in the folder and a model host,
// with faults at every boundary, then settled and held against what must
// hold: the folder and the host agree, nothing the user wrote is lost,
// nothing deleted comes back, states tell the truth.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::replica::simulation {

// What a schedule does, by the seed unless set.
struct ScheduleOptions {
  std::uint64_t seed = 1;
  int steps = 0;            // the driver's steps before settling; 0: the seed's choice (40 to 120)
  bool faults = true;       // with faults at every boundary
  bool crashes = true;      // with crashes of the engine itself
  std::string scratch;      // where the schedule's folders go (made and removed)
  bool trace = false;       // keep the trace also when it passes
};

struct ScheduleResult {
  bool passed = true;
  std::vector<std::string> violations;  // what did not hold, one line each
  std::string trace;                    // the schedule's last events, for a failure
  std::uint64_t switches = 0;           // thread switches the scheduler made
  std::uint64_t userOperations = 0;     // operations the user's side made
  std::uint64_t acknowledged = 0;       // of those, how many returned success
  std::uint64_t faults = 0;             // faults injected
  std::uint64_t crashes = 0;            // crashes of the engine
};

// Runs one schedule. The same options give the same schedule, event for
// event.
ScheduleResult runSchedule(const ScheduleOptions& options);

}  // namespace orvik::replica::simulation
