/*
 * Tidies a store's options before its other parts read them, and gives those parts the wall-clock
 * time.
 */
#include "host/store/shared_store.h"

#include <ctime>
#include <utility>

#include "platform/posix/sqlite_database.h"

namespace orvik::host::store_internal {

namespace {

// "/data//" becomes "/data", but "/" keeps its only slash.
StoreOptions normalised(StoreOptions options) {
  while (options.directory.size() > 1 && options.directory.ends_with('/')) options.directory.pop_back();
  if (options.pageSize < 1) options.pageSize = 1;
  return options;
}

}  // namespace

// disk reads the member options, since given is moved from; options must stay declared before
// disk.
SharedStore::SharedStore(StoreOptions given)
    : options(normalised(std::move(given))), disk(options.disk != nullptr ? *options.disk : posixStoreDisk()) {}

// Out of line: the database's type is complete only here.
SharedStore::~SharedStore() = default;

std::int64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace orvik::host::store_internal
