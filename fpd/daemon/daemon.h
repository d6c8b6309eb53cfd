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

#include "fpd/daemon/daemon_support.h"
#include "fpd/daemon/extension_process.h"
#include "fpd/daemon/invocation.h"
#include "fpd/daemon/presenter.h"
#include "fpd/daemon/registry.h"
#include "fpd/wire/fpd_client.h"
#include "fpd/wire/message.h"
#include "platform/posix/thread_pool.h"
#include "platform/posix/unix_listener.h"
#include "platform/posix/unix_receiver.h"

namespace orvik::fpd {

// The per-user service: it answers the control socket's requests
// (fpd/wire/control_ops.h), one per connection, from the registries,
// and shows each usable domain through the presenter, served by an
// extension process of its own.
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
  [[nodiscard]] bool hasDomains();
  // A new folder's name under the preserved data of removed domains.
  [[nodiscard]] Result<std::string> preservedFolder(const std::string& identifier) const;
  // Discards a removed domain's replica through the presenter, the changes
  // that never reached the host kept in `keepFolder` when given (usable: it
  // is a folder of the user's), else in a preserved folder, whose path it
  // gives when anything went there. On failure the domain is shown again.
  [[nodiscard]] Result<std::optional<std::string>> discardReplica(const std::string& identifier,
                                                                const std::optional<std::string>& keepFolder,
                                                                bool usable);
  // The parts of run(): requests received and handed on to `workers`
  // until the service is to end, then the socket, the extension processes
  // and the folders taken down.
  void serveConnections(ThreadPool& workers, std::atomic<std::size_t>& inFlight);
  void closeDown();

  // Serves one whole request on a worker thread and closes its connection.
  void serve(Received received);
  // Answers one request from the table of requests (daemon_requests.cpp).
  std::string handle(simdjson::dom::object request, WaitingClient& client);

  // What a request holds while it is served, as its entry in the table
  // says: nothing, the registry lock, or also the lock on changes of what
  // is shown (changes_), taken first; the domains such a change takes down
  // come down after the registry lock was let go. A request may let the
  // registry lock go while it waits for a part that must not be called
  // under it (the presenter).
  enum class Holds { kNothing, kRegistry, kShownAndRegistry };
  struct Held {
    std::unique_lock<std::mutex>& registry;
    WaitingClient& client;
  };
  using Serve = std::string (Daemon::*)(simdjson::dom::object request, Held& held);
  // Whether a request changes what the service holds (its registries, what
  // is shown, a domain's items): such a request is begun only while its
  // client still waits and has time left for the answer, and once it has
  // locks it is waiting for (kBegun). kInside: the request begins its change
  // itself, past locks of its own or only for some of its calls.
  enum class Changes { kNothing, kBegun, kInside };
  struct Request {
    std::string_view op;
    Holds holds;
    Changes changes;
    Serve serve;
  };
  // The requests in the order they are matched, each with what serves it.
  static const Request kRequests[];

  std::string ping(simdjson::dom::object request, Held& held);
  std::string stopRequest(simdjson::dom::object request, Held& held);
  std::string registerExtension(simdjson::dom::object request, Held& held);
  std::string extensionState(simdjson::dom::object request, Held& held);
  std::string setExtensionEnabled(simdjson::dom::object request, Held& held);
  std::string getDomains(simdjson::dom::object request, Held& held);
  std::string addDomain(simdjson::dom::object request, Held& held);
  // Takes its locks itself: a domain coming down does not hold the
  // registry up.
  std::string removeDomain(simdjson::dom::object request, Held& held);
  std::string getUserVisibleURL(simdjson::dom::object request, Held& held);
  std::string signalEnumerator(simdjson::dom::object request, Held& held);
  std::string signalErrorResolved(simdjson::dom::object request, Held& held);
  std::string recordSignal(simdjson::dom::object request, Held& held, Signal signal);
  std::string setDomainEnabled(simdjson::dom::object request, Held& held);
  std::string signals(simdjson::dom::object request, Held& held);
  std::string process(simdjson::dom::object request, Held& held);
  std::string refused(simdjson::dom::object request, Held& held);
  // The items of a shown domain's folder (item_answers.h): served by the
  // presenter once the registry lock is let go.
  std::string itemStates(simdjson::dom::object request, Held& held);
  std::string evict(simdjson::dom::object request, Held& held);
  std::string keep(simdjson::dom::object request, Held& held);
  // Under mutex_: the failure for a domain that is not registered, if so;
  // otherwise the registry lock is let go.
  std::optional<std::string> letGoForItems(const std::string& domain, Held& held);
  std::string invoke(simdjson::dom::object request, Held& held);
  // Writes the registry; the answer says whether that worked. Under mutex_.
  std::string saved();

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
  // The control socket, with the lock that makes this the user's one
  // service; the lock is held until the daemon goes.
  std::optional<UnixListener> listener_;
  bool handedOver_ = false;  // listener_ is a service manager's socket
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::atomic<bool> stopping_{false};
  // Requests being served whose request or answer is large: the last to
  // end gives the memory they took back to the system.
  std::atomic<int> largeInFlight_{0};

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
