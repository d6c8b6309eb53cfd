// The sync engine's deterministic simulation: many seeded schedules of the
// real engine between a user and a model host, with faults at every
// boundary; each must settle with the folder and the host in agreement.
//
// ORVIK_SIM_SCHEDULES   how many schedules in all (2000 by default)
// ORVIK_SIM_FIRST_SEED  the first seed (1 by default)
// ORVIK_SIM_SEED        run this seed alone, with its whole trace
// ORVIK_SIM_SHARD, ORVIK_SIM_SHARDS
//                       run every SHARDS-th seed from the SHARD-th, so that
//                       the schedules spread over several processes
// ORVIK_SIM_REPORT      a folder where each shard writes how many it ran
// ORVIK_SIM_MAX_FAILURES  stop after this many failing seeds (5)
// ORVIK_SIM_STEPS       the driver's steps in each schedule (the seed's choice)
#include "fpd/simulation/simulation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace orvik::replica::simulation {
namespace {

std::uint64_t setting(const char* name, std::uint64_t otherwise) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return otherwise;
  return std::strtoull(value, nullptr, 10);
}

std::string scratchBase() {
  if (const char* dir = std::getenv("ORVIK_SIM_DIR"); dir != nullptr && *dir != '\0') return dir;
  // Memory is the fastest disk for a replica made and thrown away a
  // thousand times.
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path().string();
}

TEST(Simulation, EverySeededScheduleSettlesWithTheFolderAndTheHostInAgreement) {
  const std::uint64_t only = setting("ORVIK_SIM_SEED", 0);
  const std::uint64_t count = only != 0 ? 1 : setting("ORVIK_SIM_SCHEDULES", 2000);
  const std::uint64_t first = only != 0 ? only : setting("ORVIK_SIM_FIRST_SEED", 1);
  const std::uint64_t shards = std::max<std::uint64_t>(1, setting("ORVIK_SIM_SHARDS", 1));
  const std::uint64_t shard = setting("ORVIK_SIM_SHARD", 0) % shards;
  const std::string base = scratchBase() + "/orvik-sim-" + std::to_string(::getpid());

  std::uint64_t ran = 0;
  std::uint64_t failed = 0;
  std::uint64_t operations = 0;
  std::uint64_t faults = 0;
  std::uint64_t crashes = 0;
  for (std::uint64_t seed = first + shard; seed < first + count; seed += shards) {
    ScheduleOptions options;
    options.seed = seed;
    options.scratch = base + "/" + std::to_string(seed);
    options.trace = only != 0;
    options.steps = static_cast<int>(setting("ORVIK_SIM_STEPS", 0));
    ScheduleResult result = runSchedule(options);
    ++ran;
    operations += result.userOperations;
    faults += result.faults;
    crashes += result.crashes;
    if (result.passed && only == 0) continue;
    std::string lines;
    for (const auto& v : result.violations) lines += "  " + v + "\n";
    if (!result.passed) {
      ++failed;
      ADD_FAILURE() << "seed " << seed << " failed:\n"
                    << lines << "its last events:\n"
                    << result.trace << "rerun it alone with ORVIK_SIM_SEED=" << seed;
    } else {
      std::printf("seed %llu passed; its last events:\n%s", static_cast<unsigned long long>(seed), result.trace.c_str());
    }
    // A few failing seeds say enough; the rest would only repeat them.
    if (failed >= setting("ORVIK_SIM_MAX_FAILURES", 5)) break;
  }
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  std::printf("%llu schedules (%llu user operations, %llu faults, %llu crashes of the engine), %llu failed\n",
              static_cast<unsigned long long>(ran), static_cast<unsigned long long>(operations),
              static_cast<unsigned long long>(faults), static_cast<unsigned long long>(crashes),
              static_cast<unsigned long long>(failed));
  if (const char* report = std::getenv("ORVIK_SIM_REPORT"); report != nullptr && *report != '\0') {
    std::filesystem::create_directories(report, ec);
    std::ofstream(std::string(report) + "/shard-" + std::to_string(shard)) << ran << " " << failed << "\n";
  }
}

}  // namespace
}  // namespace orvik::replica::simulation
