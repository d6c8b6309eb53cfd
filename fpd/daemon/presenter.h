// How the service shows its domains to the user: the seam where a front end
// (the FUSE folder of each domain) and a replica plug into the service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/file_provider_error_codes.h"
#include "platform/file_provider_manager.h"
#include "platform/replicated_extension.h"

namespace orvik::fpd {

// Told by the service when a domain can be served, when it no longer can,
// and when its working set was signalled (the tool's "signal", or the
// extension's own after a recovery).
//
// The service calls present(), withdraw() and discard() one at a time, and
// withdraw() and discard() without its registry lock: an implementation may
// block (to mount or unmount), but must not call back into the service.
// Before withdraw() the domain's extension has been let go, so that its
// calls still in flight have failed and nothing of the domain waits for a
// host any more. workingSetChanged() and refused() may come from other
// threads at any time, also during those.
class DomainPresenter {
 public:
  virtual ~DomainPresenter() = default;

  // The domain is registered, enabled and its extension enabled: show it in
  // `folder` (the domain's user-visible folder, which exists), served by
  // `extension`. Called again when the domain's record changed.
  virtual void present(const FileProviderDomain& domain, const std::string& folder,
                       std::shared_ptr<ReplicatedExtension> extension) = 0;

  // Stop showing the domain: it is being removed or disabled, or the service
  // ends. Returns once nothing of the domain is shown in its folder any more,
  // so that the folder may be moved.
  virtual void withdraw(std::string_view domain) = 0;

  // The working set of a shown domain changed.
  virtual void workingSetChanged(std::string_view domain) = 0;

  // The domain is removed for good (it was withdrawn first): what is kept
  // of it goes. With keepUnsentIn, the local changes that never reached the
  // host are first written there as files, at their paths in the domain,
  // so that removing a domain while the host is away loses nothing; when
  // they cannot be, nothing is discarded and the error says why.
  [[nodiscard]] virtual Status discard(std::string_view domain, const std::optional<std::string>& keepUnsentIn) = 0;

  // A local change of a shown domain that its host refused for good: kept,
  // not sent again, for the user to look at.
  struct Refused {
    std::string path;    // from the domain's folder, "/"-separated
    std::string change;  // "create", "modify" or "delete"
    std::string reason;  // the host's refusal
  };
  // Nothing for a domain that is not shown.
  [[nodiscard]] virtual std::vector<Refused> refused(std::string_view domain) = 0;

  // An item of a shown domain as a user names it: a path in the domain's
  // folder (absolute, or relative to `cwd` when that lies in the folder),
  // or one from the domain's root as `status` prints them; empty for the
  // root. The calls below read and change only what the service keeps of
  // the domain: none of them waits for the host. A domain that is not shown
  // fails them (domainDisabled), an item the folder does not have yet
  // with noSuchItem. A presenter without folders has no items to tell of.
  struct ItemPath {
    std::string path;
    std::string cwd;
  };

  // An item's state, as its folder shows it.
  struct ItemState {
    std::string path;    // from the domain's root, "/"-separated ("/" for the root)
    std::string state;   // "synced", "waitingToUpload", "uploading", "downloading", "notDownloaded", "refused"
    std::string reason;  // a refusal's, or why a change waits; may be empty
    bool folder = false;
    std::int64_t size = 0;  // files
    bool kept = false;      // kept downloaded
    bool listed = true;     // folders: whether what is in them is known here
  };
  struct Summary {
    std::vector<std::pair<std::string, std::int64_t>> counts;  // by state name, every state
    std::int64_t bytesWaiting = 0;  // contents still to be sent
  };
  struct States {
    std::vector<ItemState> items;    // the item, then what is directly in it
    std::optional<Summary> summary;  // the whole domain's, with the root
  };
  [[nodiscard]] virtual Result<States> states(std::string_view domain, const ItemPath& item);

  // Drops the local copies of a synced file, or of the files below a
  // folder that can go (the others are listed with the reason).
  struct NotEvicted {
    std::string path;
    std::string reason;
  };
  struct Evicted {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::vector<NotEvicted> notEvicted;
  };
  [[nodiscard]] virtual Result<Evicted> evict(std::string_view domain, const ItemPath& item);

  // Keeps the item and what is below it downloaded, from now on.
  struct Kept {
    std::string path;
    std::int64_t toDownload = 0;  // files known to be downloaded for it now
  };
  [[nodiscard]] virtual Result<Kept> keep(std::string_view domain, const ItemPath& item);

  // The failure of those three for a domain that is not shown.
  [[nodiscard]] static Error notShown(std::string_view domain);
};

inline Error DomainPresenter::notShown(std::string_view domain) {
  Error error = fileProviderError(NSFileProviderErrorDomainDisabled);
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey),
                         "The domain \"" + std::string(domain) + "\" is not shown in a folder here.");
  return error;
}
inline Result<DomainPresenter::States> DomainPresenter::states(std::string_view domain, const ItemPath&) {
  return std::unexpected(notShown(domain));
}
inline Result<DomainPresenter::Evicted> DomainPresenter::evict(std::string_view domain, const ItemPath&) {
  return std::unexpected(notShown(domain));
}
inline Result<DomainPresenter::Kept> DomainPresenter::keep(std::string_view domain, const ItemPath&) {
  return std::unexpected(notShown(domain));
}

}  // namespace orvik::fpd
