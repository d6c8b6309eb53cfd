// How the service shows its domains to the user: the seam where a front end
// (the FUSE folder of each domain) and a replica plug into the service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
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
};

}  // namespace orvik::fpd
