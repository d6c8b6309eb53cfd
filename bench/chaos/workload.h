// The chaos runner's writers: threads that run a mixed workload of what
// programs do to files, each in a folder of its own, and record in their
// ledger every operation that returned success.
//
// In the domain's folder: create, rewrite, append, truncate, append with
// fsync, append to a file held open a while (so that kills fall between a
// write and its close), rename, move into a new folder, mkdir, rmdir, rm,
// and an editor's save (write a temporary file, fsync, rename it over the
// file). In the
// host's store, as "another program" the host sees only through its watch
// of the store, the same mix without the truncate and the fsync, at a
// slower pace.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <string>

#include "bench/chaos/ledger.h"

namespace orvik::chaos {

struct WriterOptions {
  std::string who;      // "w1", "store"
  std::string root;     // the folder or the store, absolute
  std::string space;    // the writer's own folder below root ("w1")
  std::uint64_t seed = 0;
  // Pause after each operation, in milliseconds, drawn from [0, pause].
  int pause = 15;
  Clock::time_point start;
  const std::atomic<bool>* stop = nullptr;
};

class Writer {
 public:
  explicit Writer(WriterOptions options);
  // Runs operations until stop is set; the folder `space` must exist.
  void run();
  [[nodiscard]] const Ledger& ledger() const { return ledger_; }
  [[nodiscard]] Ledger& ledger() { return ledger_; }
  [[nodiscard]] long operations() const { return operations_.load(); }

 private:
  void step();
  void create();
  void rewrite();
  void append();
  void truncate();
  void appendWithFsync();
  void appendHeldOpen();
  void rename();
  void moveIntoNewFolder();
  void makeFolder();
  void removeFolder();
  void remove();
  void editorSave();

  std::string newBytes(const std::string& path, std::size_t size);
  std::string newName(const std::string& stem);
  // A folder that certainly exists (the writer's own or one below it).
  std::string someFolder();
  // A path that certainly holds a file; empty when there is none.
  std::string someFile(bool certainOnly);
  std::string full(const std::string& path) const { return options_.root + "/" + path; }
  std::size_t liveFiles() const;
  void failed(int error);

  WriterOptions options_;
  Ledger ledger_;
  std::mt19937_64 random_;
  long counter_ = 0;
  std::atomic<long> operations_{0};
};

}  // namespace orvik::chaos
