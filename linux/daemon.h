// The per-user Linux file-provider service (fpd): the extension and domain
// registries, the control socket that the tool's domain manager, pluginkit
// and fpctl talk to, and one extension process per domain in use.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "linux/extension_process.h"
#include "linux/presenter.h"
#include "linux/registry.h"
#include "platform/linux/fpd_client.h"
#include "platform/linux/service_wire/message.h"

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
//   "invoke" {"domain", "call": {"op", ...}, "progress"?}
//                                                one extension operation (fpctl); with
//                                                "progress": true, a call that takes
//                                                longer than a second is preceded by
//                                                {"progress": {"total", "completed"},
//                                                "seconds"} once a second
// "caller" is the bundle of the calling program: the service serves it the
// domains of the extension that is that bundle or lies in its
// Contents/PlugIns.
class Daemon {
 public:
  // presenter: what shows the domains to the user, or nothing.
  Daemon(fpd_client::Paths paths, std::string dataDir, std::unique_ptr<DomainPresenter> presenter = nullptr);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  enum class Started { kListening, kAlreadyRunning };
  // Makes the folders, takes the lock, reads the registry and listens.
  // Another service of the user gives kAlreadyRunning: one that holds the
  // lock, or a socket that something listens on at the control socket's
  // path (a service manager's, which starts its own service on demand).
  //
  // handedOver: the listening socket that a service manager made at the
  // control socket's path and handed over (socket activation), which this
  // object then owns. The service serves it and leaves its file to the
  // manager. A service that holds the lock then is on its way out (the
  // manager's socket replaced its own): its lock is waited for, within a
  // bound.
  [[nodiscard]] Result<Started> start(std::optional<int> handedOver = std::nullopt);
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

  // Whether the control socket's path still names the socket this service
  // listens on: one that was removed or replaced (a service manager's
  // socket put in its place) reaches this service no more.
  [[nodiscard]] bool socketStillOurs() const;
  // Removes the control socket's file, when it is still the one this
  // service made; a service manager's socket stays for the manager.
  void letSocketGo();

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

  const fpd_client::Paths paths_;
  const std::string dataDir_;
  int lockFd_ = -1;
  int listener_ = -1;
  bool handedOver_ = false;  // listener_ is a service manager's socket
  // The control socket's file as it was when the service began to serve.
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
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
