// The background listing of an eager domain: every folder nobody has looked
// at yet, breadth first from the root, one page at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "fpd/replica/reconciler.h"
#include "fpd/replica/shared_replica.h"

namespace orvik::replica {

// Each step lists one page of the folder being crawled; a folder's listing
// is taken in once its last page has come (again from the first page if the
// host's changes were applied meanwhile, at most twice, so that a busy host
// cannot keep a large folder from ever being listed). The folders to crawl
// are found by a walk over the listed folders, made again only after
// something changed (SharedReplica::frontierStale).
//
// Used by one thread at a time (the engine's background work); takes the
// replica's mutex itself and calls the extension without it.
class Crawler {
 public:
  Crawler(SharedReplica& replica, Reconciler& reconciler);
  ~Crawler();
  Crawler(const Crawler&) = delete;
  Crawler& operator=(const Crawler&) = delete;

  // One page. False when there was nothing to crawl, or the host is away
  // (the folder is crawled again on a later round, from its first page).
  // With keptOnly only folders that are kept or lie below a kept folder are
  // crawled (a lazy domain).
  bool step(bool keptOnly = false);

 private:
  struct Crawl;
  // The next folder to crawl, from the frontier (walked again when stale).
  bool startNext(bool keptOnly);

  SharedReplica& replica_;
  Reconciler& reconciler_;
  std::unique_ptr<Crawl> crawl_;
  std::deque<std::int64_t> frontier_;  // unlisted folders, breadth first
};

}  // namespace orvik::replica
