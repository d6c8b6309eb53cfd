// The workloads of the folder benchmark, each run on one kind of folder and
// timed as a user meets it. A workload that writes is done when the kind's
// backing folder holds everything it wrote (for ours: when the host's store
// does); the time until the writing program returned is kept beside it.
// Every workload gets a fresh scratch folder of its own (`run`) and shows its
// kind itself, so that each can run alone, in any order.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/folders/folder_kinds.h"
#include "bench/folders/manifest.h"
#include "base/error.h"

namespace orvik::bench {

// This repository, as the tar and clone workloads use it.
struct Repository {
  std::string tarball;  // `git archive HEAD` of the source tree
  Manifest extracted;   // what one extraction of it holds
  std::string bare;     // a local bare clone, the source of the clone workload
  // What the work tree of a clone holds. Its .git differs from clone to
  // clone (the pack's name, what git found of the file system).
  Manifest clonedWorkTree;
};

// Makes the tarball and the bare clone of the git work tree source in folder.
[[nodiscard]] Result<Repository> prepareRepository(const std::string& source, const std::string& folder);

// A store in folder holding one folder "many" of count files of 4 KiB.
[[nodiscard]] Result<std::string> prepareManyFiles(const std::string& folder, int count);

// A store in folder holding one file "big.bin" of bytes bytes.
[[nodiscard]] Result<std::string> prepareBigFile(const std::string& folder, std::int64_t bytes);

struct Timing {
  double seconds = 0;   // until the backing folder held everything
  double returned = 0;  // until the writing program returned
};

// count files of 4 KiB written (open, write, close) one after the other
// into a new folder.
[[nodiscard]] Result<Timing> createFiles(FolderKind& kind, const std::string& run, int count);

// `tar x` of the repository's tarball, times times, each into a new folder.
[[nodiscard]] Result<Timing> extractTarball(FolderKind& kind, const std::string& run, const Repository& repository,
                                            int times);

// `git clone` of the bare clone into the folder; done once the backing holds
// the work tree and the .git the folder shows when git is done.
[[nodiscard]] Result<Timing> cloneRepository(FolderKind& kind, const std::string& run, const Repository& repository);

// The first `ls -l` of the folder "many" of a store from prepareManyFiles
// (count files), on a view shown for it.
[[nodiscard]] Result<double> firstListing(FolderKind& kind, const std::string& run, const std::string& store, int count);

// A store in folder holding the tree "tree" of folders folders, each with
// folders folders of filesEach files: folders * folders * filesEach files.
[[nodiscard]] Result<std::string> prepareTree(const std::string& folder, int folders, int filesEach);

// `ls -lR` of the tree of a store from prepareTree once every entry has been
// seen (two untimed listings first): the median of runs timed listings.
[[nodiscard]] Result<double> warmRecursiveListing(FolderKind& kind, const std::string& run, const std::string& store,
                                                  int runs);

struct Reads {
  double cold = 0;  // the first read, with the backing file out of the page cache (for ours: its download)
  double warm = 0;  // a read right after it
};

// Reading "big.bin" of a store from prepareBigFile from start to end on a
// view shown for it: first with the backing file dropped from the page
// cache, then once more.
[[nodiscard]] Result<Reads> coldAndWarmRead(FolderKind& kind, const std::string& run, const std::string& store,
                                            std::int64_t bytes);

struct ChangeSeen {
  double seconds = 0;  // until the view showed the file with its contents, or the bound
  bool seen = false;   // whether it did within the bound
};

// Another program (another client of what the view shows) writes a new file
// into the backing folder of a store from prepareManyFiles while its folder
// "many" has been listed in the view; timed until the view lists the file
// and reads its contents, looking every 10 ms, for at most bound.
[[nodiscard]] Result<ChangeSeen> changeVisible(FolderKind& kind, const std::string& run, const std::string& store,
                                               std::chrono::milliseconds bound);

struct EagerDownload {
  double seconds = 0;       // from adding the domain (which mounts its folder) until the end
  std::int64_t files = 0;   // the files in the replica's cache by then
  bool finished = false;    // whether they were all there within the bound
  // When asked for: fpd's VmRSS once the download finished, then the
  // folder was listed (`ls -l`) and the service was idle past one poll for
  // changes; -1 otherwise.
  long serviceIdleKb = -1;
};

// With the host's policy eager (the host's default), a domain over a store
// from prepareManyFiles is added and the replica's cache watched until it
// holds every file, for at most bound; with memory, fpd's resident memory
// is then read as EagerDownload::serviceIdleKb says.
[[nodiscard]] Result<EagerDownload> eagerDownload(const StackPrograms& programs, const std::string& run,
                                                  const std::string& store, int count, std::chrono::seconds bound,
                                                  bool memory = false);

struct ServiceMemory {
  double listing = 0;            // seconds of the first `ls -l`
  long serviceBeforeKb = 0;      // fpd's VmRSS before it
  long serviceKb = 0;            // fpd's VmRSS after it
  long servicePeakKb = 0;        // fpd's VmHWM after it
  long serviceIdleKb = 0;        // fpd's VmRSS once it has been idle past one poll for changes
  long extensionKb = 0;          // the extension process's VmRSS after it
};

// fpd's resident memory before and after the first `ls -l` of the folder
// "many" of a store from prepareManyFiles, and again once the service has
// been idle for longer than its poll for changes (15 s), by when it has
// given back what the listing freed.
[[nodiscard]] Result<ServiceMemory> memoryAfterListing(const StackPrograms& programs, const std::string& run,
                                                       const std::string& store, int count);

}  // namespace orvik::bench
