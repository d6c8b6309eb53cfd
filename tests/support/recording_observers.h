// Observers for tests that record every call the platform's observers and
// anchor completions would receive, and let a test wait for the finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/enumeration.h"

namespace orvik::testing {

// One call to an observer, in the order received. kind is the method's name:
// "didEnumerateItems", "finishEnumeratingUpToPage", "didUpdateItems",
// "didDeleteItemsWithIdentifiers", "finishEnumeratingChangesUpToSyncAnchor"
// or "finishEnumeratingWithError".
struct ObserverCall {
  explicit ObserverCall(std::string name) : kind(std::move(name)) {}
  std::string kind;
  FileProviderItemList items;              // didEnumerateItems, didUpdateItems
  std::optional<FileProviderPage> page;    // finishEnumeratingUpToPage
  std::vector<ItemIdentifier> identifiers; // didDeleteItemsWithIdentifiers
  FileProviderSyncAnchor anchor;           // finishEnumeratingChangesUpToSyncAnchor
  bool moreComing = false;                 // finishEnumeratingChangesUpToSyncAnchor
  std::optional<Error> error;              // finishEnumeratingWithError
};

// The shared part: the call log, and waiting for finishing calls.
class CallLog {
 public:
  [[nodiscard]] std::vector<ObserverCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  [[nodiscard]] std::vector<std::string> kinds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> kinds;
    for (const auto& call : calls_) kinds.push_back(call.kind);
    return kinds;
  }
  [[nodiscard]] int finishes() const {
    std::lock_guard lock(mutex_);
    return finishes_;
  }
  // Waits until at least one finishing call arrived, or the limit passed.
  bool waitForFinish(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return finished_.wait_for(lock, limit, [this] { return finishes_ > 0; });
  }

 protected:
  void record(ObserverCall call, bool finishing) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (finishing) {
      ++finishes_;
      finished_.notify_all();
    }
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_;
  std::vector<ObserverCall> calls_;
  int finishes_ = 0;
};

class RecordingEnumerationObserver final : public FileProviderEnumerationObserver, public CallLog {
 public:
  void didEnumerateItems(FileProviderItemList items) override {
    ObserverCall call{"didEnumerateItems"};
    call.items = std::move(items);
    record(std::move(call), false);
  }
  void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) override {
    ObserverCall call{"finishEnumeratingUpToPage"};
    call.page = std::move(nextPage);
    record(std::move(call), true);
  }
  void finishEnumeratingWithError(Error error) override {
    ObserverCall call{"finishEnumeratingWithError"};
    call.error = std::move(error);
    record(std::move(call), true);
  }
};

class RecordingChangeObserver final : public FileProviderChangeObserver, public CallLog {
 public:
  void didUpdateItems(FileProviderItemList items) override {
    ObserverCall call{"didUpdateItems"};
    call.items = std::move(items);
    record(std::move(call), false);
  }
  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
    ObserverCall call{"didDeleteItemsWithIdentifiers"};
    call.identifiers = std::move(identifiers);
    record(std::move(call), false);
  }
  void finishEnumeratingChangesUpToSyncAnchor(FileProviderSyncAnchor anchor, bool moreComing) override {
    ObserverCall call{"finishEnumeratingChangesUpToSyncAnchor"};
    call.anchor = std::move(anchor);
    call.moreComing = moreComing;
    record(std::move(call), true);
  }
  void finishEnumeratingWithError(Error error) override {
    ObserverCall call{"finishEnumeratingWithError"};
    call.error = std::move(error);
    record(std::move(call), true);
  }
};

// Records what an anchor completion receives. completion() makes the
// callback to hand over; the recorder must outlive it.
class RecordingAnchorCompletion {
 public:
  SyncAnchorCompletion completion() {
    return [this](std::optional<FileProviderSyncAnchor> anchor) {
      std::lock_guard lock(mutex_);
      anchors_.push_back(std::move(anchor));
    };
  }
  [[nodiscard]] std::vector<std::optional<FileProviderSyncAnchor>> anchors() const {
    std::lock_guard lock(mutex_);
    return anchors_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<FileProviderSyncAnchor>> anchors_;
};

}  // namespace orvik::testing
