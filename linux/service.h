// The per-user Linux file-provider service (fpd): the extension and domain
// registries, the control socket that the tool's domain manager, pluginkit
// and fpctl talk to, and one extension process per domain in use.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "linux/extension_process.h"
#include "linux/presenter.h"
#include "linux/registry.h"
#include "platform/linux/service_client.h"
#include "platform/linux/service_wire.h"

namespace orvik::fpd {

// Control-socket requests, one per connection, each answered with
// {"ok": true, ...} or {"ok": false, "error": {"domain", "code", "userInfo"}}:
//   "ping"
//   "stop"                                       the service ends after answering
//   "registerExtension" {"path"}                 pluginkit -a
//   "extensionState" {"identifier"}              -> {"registered", "enabled", "path"}
//   "setExtensionEnabled" {"identifier", "enabled"}
//   "getDomains" {"caller"}                      -> {"domains": [{"identifier", "displayName", "userEnabled"}]}
//   "addDomain" {"caller", "domain": {...}}
//   "removeDomain" {"caller", "domain", "mode"}  -> {"preserved"?}
//   "getUserVisibleURL" {"caller", "domain", "item"} -> {"path"}
//   "signalEnumerator" {"caller", "domain", "container"}
//   "signalErrorResolved" {"caller", "domain", "error"}
//   "setDomainEnabled" {"domain", "enabled"}     the user's switch
//   "signals" {"domain"}                         -> {"signals": [{"kind", "container"|"code"}]}
//   "process" {"domain"}                         -> {"pid"?}
//   "refused" {"domain"}                         -> {"refused": [{"path", "change", "reason"}]}
//                                                   local changes the host refused for good
//   "itemStates" {"domain", "path"?, "cwd"?}     -> {"items": [...], "summary"?} (item_answers.h)
//   "evict" {"domain", "path", "cwd"?}           -> {"evicted", "bytes", "notEvicted"}
//   "keep" {"domain", "path", "cwd"?}            -> {"path", "toDownload"}
//                                                   an item of the domain's folder, by a
//                                                   user's path (DomainPresenter::ItemPath)
//   "invoke" {"domain", "call": {"op", ...}, "progress"?}
//                                                one extension operation (fpctl); with
//                                                "progress": true, a call that takes
//                                                longer than a second is preceded by
//                                                {"progress": {"total", "completed"},
//                                                "seconds"} once a second
// "caller" is the bundle of the calling program: the service serves it the
// domains of the extension that is that bundle or lies in its
// Contents/PlugIns.
class Service {
 public:
  // presenter: what shows the domains to the user, or nothing.
  Service(service::Paths paths, std::string dataDir, std::unique_ptr<DomainPresenter> presenter = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  enum class Started { kListening, kAlreadyRunning };
  // Makes the folders, takes the lock, reads the registry and listens.
  [[nodiscard]] Result<Started> start();
  // Shows the registered domains, then serves connections until a "stop"
  // request or stop().
  void run();
  // From any thread.
  void stop();

 private:
  struct Signal {
    std::string kind;  // "enumerator" or "resolved"
    std::string container;
    std::int64_t code = 0;
  };

  // Writes a message to the client before its answer (the progress of a
  // long call).
  // Whether it was written whole.
  using Report = std::function<bool(const std::string&)>;

  // A domain on its way down: whether it was shown, and its process.
  struct TakeDown {
    std::string domain;
    bool shown = false;
    std::shared_ptr<ExtensionProcess> process;
  };

  void serve(int fd);
  std::string handle(simdjson::dom::object request, const Report& report);
  // The requests answered from the registries; takes mutex_.
  std::string handleRegistry(const std::string& op, simdjson::dom::object request);
  std::string removeDomain(simdjson::dom::object request);
  std::string invoke(simdjson::dom::object request, const Report& report);

  // Under mutex_.
  ExtensionRecord* extensionForCaller(std::string_view caller);
  Result<DomainRecord*> callerDomain(simdjson::dom::object request);
  std::string rootFolder(const DomainRecord& domain) const;
  Result<std::shared_ptr<ExtensionProcess>> processFor(std::string_view domain);
  // Tell the presenter; under mutex_, with changes_ held.
  void present(const DomainRecord& domain);
  void presentAll(std::string_view extension);
  // Marks a domain (all domains of an extension) to be taken down: it is
  // no longer shown or served from now on. Under mutex_, with changes_ held.
  void takeDown(std::string_view domain);
  void takeDownAll(std::string_view extension);
  // Takes the marked domains down: their extension processes go, failing
  // their calls, then the presenter withdraws them. With changes_ held and
  // mutex_ not; keepRetiring leaves them refused a process (a removal
  // that is not done yet).
  void finishTakeDowns(bool keepRetiring = false);

  const service::Paths paths_;
  const std::string dataDir_;
  int lockFd_ = -1;
  int listener_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  int servedRead_ = -1;   // a byte each time a connection has been served
  int servedWrite_ = -1;
  std::atomic<bool> stopping_{false};

  // One change of what is shown at a time (registering, enabling, adding,
  // removing): taken before mutex_ and held while domains come down, which
  // happens without mutex_ so that other requests are answered meanwhile.
  std::mutex changes_;
  std::mutex mutex_;
  Registry registry_;                                                // guarded by mutex_
  std::map<std::string, std::shared_ptr<ExtensionProcess>> processes_;  // by domain; guarded by mutex_
  std::map<std::string, std::vector<Signal>> signals_;               // by domain; guarded by mutex_
  const std::unique_ptr<DomainPresenter> presenter_;
  std::set<std::string, std::less<>> presented_;                     // guarded by mutex_
  std::vector<TakeDown> takeDowns_;                                  // marked, not done yet; guarded by mutex_
  std::set<std::string, std::less<>> retiring_;  // coming down: no process is started; guarded by mutex_
  bool closing_ = false;  // run() is ending; guarded by mutex_
};

}  // namespace orvik::fpd
