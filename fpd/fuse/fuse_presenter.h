// The service's presenter that shows each domain as a FUSE folder over its
// own replica, kept in step by a sync engine.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fpd/daemon/presenter.h"
#include "fpd/fuse/fuse_folder.h"
#include "fpd/replica/sync_engine.h"

namespace orvik::fuse {

// Each presented domain gets a replica in `replicas`/<domain> (the domain's
// identifier, with every byte outside [A-Za-z0-9._-] and a leading dot
// written as %XX), a sync engine with its background thread, and a mount on
// the domain's folder. A domain that cannot be mounted (no /dev/fuse, mounting
// refused) is logged and left unshown; the service goes on. Presented again
// with the same folder and another extension (its process was restarted),
// the domain keeps its mount and its engine goes on with the new extension.
// The engine's own lines (transfers, refused changes) go to the log too,
// after the domain's identifier.
//
// Thread-safe; the service calls one method at a time anyway.
class FusePresenter final : public fpd::DomainPresenter {
 public:
  // log receives one line per event (mounted, unmounted, failures). Links
  // and special files found in a domain's folder before it is mounted are
  // moved to a folder of their own in `preserved` (none: they stay there).
  FusePresenter(std::string replicas, replica::SyncEngine::Settings settings,
                std::function<void(const std::string&)> log, std::string preserved = {});
  ~FusePresenter() override;  // withdraws every domain
  FusePresenter(const FusePresenter&) = delete;
  FusePresenter& operator=(const FusePresenter&) = delete;

  void present(const FileProviderDomain& domain, const std::string& folder,
               std::shared_ptr<ReplicatedExtension> extension) override;
  void withdraw(std::string_view domain) override;
  void workingSetChanged(std::string_view domain) override;
  // Writes the unsent changes out first when asked (the folder they go to
  // is made writable again), then deletes the domain's replica and cache.
  [[nodiscard]] Status discard(std::string_view domain, const std::optional<std::string>& keepUnsentIn) override;
  [[nodiscard]] std::vector<Refused> refused(std::string_view domain) override;
  [[nodiscard]] Result<States> states(std::string_view domain, const ItemPath& item) override;
  [[nodiscard]] Result<Evicted> evict(std::string_view domain, const ItemPath& item) override;
  [[nodiscard]] Result<Kept> keep(std::string_view domain, const ItemPath& item) override;

  // Whether the domain is mounted now.
  [[nodiscard]] bool shown(std::string_view domain);
  // The changes of a shown domain that its host refused for good (noSuchItem
  // for a domain not shown).
  [[nodiscard]] Result<std::vector<replica::SyncEngine::RefusedChange>> refusedChanges(std::string_view domain);

  // The replica folder of a domain identifier.
  [[nodiscard]] static std::string replicaName(std::string_view domain);

 private:
  struct Shown {
    std::string folder;
    std::shared_ptr<ReplicatedExtension> extension;
    std::unique_ptr<replica::SyncEngine> engine;
    std::unique_ptr<FuseFolder> mount;
  };
  static void takeDown(Shown& shown);
  // Under mutex_: the engine of a shown domain and the item a user's path
  // names in it.
  struct Found {
    replica::SyncEngine* engine = nullptr;
    replica::ReplicaItem item;
    std::string path;  // from the domain's root
  };
  Result<Found> find(std::string_view domain, const ItemPath& path);

  const std::string replicas_;
  const replica::SyncEngine::Settings settings_;
  const std::function<void(const std::string&)> log_;
  const std::string preserved_;
  std::mutex mutex_;
  std::map<std::string, Shown, std::less<>> shown_;  // guarded by mutex_
};

}  // namespace orvik::fuse
