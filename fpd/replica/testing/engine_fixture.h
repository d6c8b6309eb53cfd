// A sync engine over a host in memory, with a few steps a test takes often:
// finding items by path, writing a file as a closed file would, and
// waiting for a call to reach the host.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "fpd/replica/sync_engine.h"
#include "fpd/replica/testing/memory_extension.h"
#include "tests/support/scripted_host.h"

namespace orvik::replica::testing {

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() : host(std::make_shared<MemoryExtension>(scratch.path())) {}

  SyncEngine& engine() {
    if (!engine_) {
      auto opened = SyncEngine::open(host, replicaDir.path());
      EXPECT_TRUE(opened) << opened.error().localizedDescription();
      engine_ = std::move(*opened);
    }
    return *engine_;
  }
  // The service stopped and started again: the engine goes, the replica stays.
  void reopen() { engine_.reset(); }

  // The item at a "/"-separated path from the root, looked up (and so
  // listed) as the folder would.
  ReplicaItem at(const std::string& path) {
    std::int64_t ino = engine().rootIno();
    ReplicaItem item;
    for (std::size_t from = 0; from < path.size();) {
      auto slash = path.find('/', from);
      auto name = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      auto found = engine().lookup(ino, name);
      EXPECT_TRUE(found) << path << ": " << found.error().localizedDescription();
      if (!found) return {};
      item = *found;
      ino = item.ino;
      from = slash == std::string::npos ? path.size() : slash + 1;
    }
    return item;
  }
  // A new file written through the replica and closed.
  Status write(std::int64_t folder, const std::string& name, const std::string& contents) {
    auto item = engine().createFile(folder, name);
    if (!item) return std::unexpected(item.error());
    std::ofstream(engine().cachePath(item->ino), std::ios::binary) << contents;
    return engine().commitContents(item->ino);
  }
  // Runs the background work by hand until there is none left.
  void settleBackground() {
    for (int steps = 0; engine().backgroundStep(); ++steps) ASSERT_LT(steps, 1000);
  }
  // Waits (10 s at most) until the host has received a call that starts so.
  bool hostGot(const std::string& prefix) {
    return orvik::testing::waitFor([&] { return host->count(prefix) > 0; }, 10);
  }

  orvik::testing::TempDir scratch;
  orvik::testing::TempDir replicaDir;
  std::shared_ptr<MemoryExtension> host;
  const ItemIdentifier kRoot{NSFileProviderRootContainerItemIdentifier};

 private:
  std::unique_ptr<SyncEngine> engine_;
};

}  // namespace orvik::replica::testing
