// The requests of the control socket (fpd/wire/control_ops.h), as a
// table of what each one holds while it is served and what serves it.
#include "fpd/daemon/daemon.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "fpd/daemon/control_answers.h"
#include "fpd/daemon/daemon_support.h"
#include "fpd/daemon/fpd_log.h"
#include "fpd/daemon/item_answers.h"
#include "fpd/wire/control_ops.h"
#include "platform/file_provider_error_codes.h"
#include "platform/item_identifier.h"
#include "platform/linux/linux_applications.h"

namespace orvik::fpd {
namespace {

using Object = simdjson::dom::object;

// A domain identifier names the domain's folder, so it must be one plain
// path component.
bool usableIdentifier(std::string_view identifier) {
  // The empty name, "." and ".." would make the domain's folder its parent or the parent above it,
  // and a NUL byte would cut the path short once it is passed to the system as a C string. A name
  // of 200 bytes still leaves room for the suffix preservedFolder adds: 200 + "-" + ten digits of
  // seconds is 211, under Linux's usual limit of 255 bytes a name.
  return !identifier.empty() && identifier != "." && identifier != ".." &&
         identifier.find('/') == std::string_view::npos && identifier.find('\0') == std::string_view::npos &&
         identifier.size() <= 200;
}

// Writes one complete object, so the caller must already have an array or a key open. The owning
// extension is left out, since getDomains lists the domains of one extension only.
void writeDomain(wire::Writer& writer, const DomainRecord& domain) {
  writer.beginObject().field("identifier", domain.identifier).field("displayName", domain.displayName);
  writer.field("userEnabled", domain.userEnabled).endObject();
}

}  // namespace

namespace ops = wire::control_ops;

// Handle takes the first row whose op matches, so an op belongs here once. Changes::kBegun makes
// handle ask the client before serving; a kInside method has to call beginChange itself, at the
// point where its change starts. A method under Holds::kNothing takes the locks it needs by
// itself: removeDomain locks changes_, which handle must therefore not hold already.
const Daemon::Request Daemon::kRequests[] = {
    {ops::kInvoke, Holds::kNothing, Changes::kInside, &Daemon::invoke},
    {ops::kPing, Holds::kNothing, Changes::kNothing, &Daemon::ping},
    {ops::kStop, Holds::kNothing, Changes::kBegun, &Daemon::stopRequest},
    {ops::kRemoveDomain, Holds::kNothing, Changes::kInside, &Daemon::removeDomain},
    {ops::kRegisterExtension, Holds::kShownAndRegistry, Changes::kBegun, &Daemon::registerExtension},
    {ops::kExtensionState, Holds::kRegistry, Changes::kNothing, &Daemon::extensionState},
    {ops::kSetExtensionEnabled, Holds::kShownAndRegistry, Changes::kBegun, &Daemon::setExtensionEnabled},
    {ops::kGetDomains, Holds::kRegistry, Changes::kNothing, &Daemon::getDomains},
    {ops::kAddDomain, Holds::kShownAndRegistry, Changes::kBegun, &Daemon::addDomain},
    {ops::kGetUserVisibleURL, Holds::kRegistry, Changes::kNothing, &Daemon::getUserVisibleURL},
    // A signal only makes a folder ask its host sooner: one that comes late
    // does no harm, so it needs no time left.
    {ops::kSignalEnumerator, Holds::kRegistry, Changes::kNothing, &Daemon::signalEnumerator},
    {ops::kSignalErrorResolved, Holds::kRegistry, Changes::kNothing, &Daemon::signalErrorResolved},
    {ops::kSetDomainEnabled, Holds::kShownAndRegistry, Changes::kBegun, &Daemon::setDomainEnabled},
    {ops::kSignals, Holds::kRegistry, Changes::kNothing, &Daemon::signals},
    {ops::kRefused, Holds::kRegistry, Changes::kNothing, &Daemon::refused},
    {ops::kItemStates, Holds::kRegistry, Changes::kNothing, &Daemon::itemStates},
    {ops::kEvict, Holds::kRegistry, Changes::kBegun, &Daemon::evict},
    {ops::kKeep, Holds::kRegistry, Changes::kBegun, &Daemon::keep},
    {ops::kProcess, Holds::kRegistry, Changes::kNothing, &Daemon::process},
};

// Finds the row for the request, takes its locks, confirms that the client still waits where the
// row asks for it, and then serves. A request without an "op" is looked up as the empty string.
std::string Daemon::handle(Object request, WaitingClient& client) {
  std::string op = wire::bytes(request, "op").value_or("");
  for (const Request& kind : kRequests) {
    if (kind.op != op) continue;
    // Both locks start unlocked and are taken as the row demands, changes_ before mutex_.
    // RemoveDomain takes them in the same order; the reverse order anywhere could deadlock against
    // these two.
    std::unique_lock changing(changes_, std::defer_lock);
    if (kind.holds == Holds::kShownAndRegistry) changing.lock();
    std::unique_lock registry(mutex_, std::defer_lock);
    if (kind.holds != Holds::kNothing) registry.lock();
    // The locks may have taken a while (another domain coming down): only
    // now is it known whether the client still waits for the change.
    if (kind.changes == Changes::kBegun && !client.beginChange()) {
      return failureAnswer(WaitingClient::notBegunError());
    }
    // Held lends the registry lock itself, so a method can let it go around slow work and need not
    // take it back.
    Held held{registry, client};
    std::string answer = (this->*kind.serve)(request, held);
    // Methods such as refused and itemStates return with the lock already released, and unlocking
    // it twice would throw.
    if (registry.owns_lock()) registry.unlock();
    // The methods only start take-downs while the registry is locked; they are finished here
    // without mutex_, so that other requests are answered meanwhile. The lock on changes_ lasts
    // until the return, so no other change of what is shown slips in between.
    if (kind.holds == Holds::kShownAndRegistry) finishTakeDowns();
    return answer;
  }
  return failureAnswer(wire::protocolError("unknown request \"" + op + "\""));
}

// The last step of the methods that edit the registry: they change registry_ in memory first, and
// the answer then tells whether saving it succeeded. Needs mutex_ held.
std::string Daemon::saved() {
  if (auto written = registry_.save(); !written) return failureAnswer(written.error());
  return successAnswer();
}

std::string Daemon::ping(Object, Held&) { return successAnswer(); }

std::string Daemon::stopRequest(Object, Held&) {
  stop();
  return successAnswer();
}

std::string Daemon::registerExtension(Object request, Held& held) {
  std::string path = wire::bytes(request, "path").value_or("");
  // The resolved path is what gets stored and compared below, so registering the same bundle
  // through a symbolic link does not count as a move.
  auto bundle = realPath(path);
  auto executable = bundle ? bundleExecutable(*bundle) : std::nullopt;
  if (!bundle || !executable) {
    return failureAnswer(
        described(NSFileProviderErrorApplicationExtensionNotFound, "No extension bundle at " + path + "."));
  }
  std::ifstream file(*bundle + "/Contents/Info.plist", std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  // The stream tests false when the property list could not be opened; that case and a list
  // without an identifier give the same answer.
  auto identifier = file ? bundleIdentifierFromInfoPlist(text.str()) : std::nullopt;
  if (!identifier) {
    return failureAnswer(described(NSFileProviderErrorApplicationExtensionNotFound,
                                   "The bundle " + *bundle + " declares no CFBundleIdentifier."));
  }
  fpd::log("registered " + *identifier + " at " + *bundle);
  if (ExtensionRecord* record = registry_.extension(*identifier)) {
    // Registering again moves the extension; the user's choice stays.
    if (record->bundlePath != *bundle) {
      // Copied, because the record may not be relied on once the registry lock is let go below.
      std::string moved = record->identifier;
      takeDownAll(moved);
      record->bundlePath = *bundle;
      // The old bundle's domains must be down before they are shown from the new path, and
      // finishing that needs the registry unlocked. The path was updated before the unlock, so a
      // request served in the gap already sees the new one. The lock on changes_ stays held
      // throughout, which keeps other changes of what is shown out of the gap.
      held.registry.unlock();
      finishTakeDowns();
      held.registry.lock();
      presentAll(moved);
    }
  } else {
    // A new extension starts enabled.
    registry_.extensions.push_back({*identifier, *bundle, true});
  }
  return saved();
}

// An unknown identifier is not a failure: the answer is ok with "registered" false, and "enabled"
// and "path" are left out.
std::string Daemon::extensionState(Object request, Held&) {
  ExtensionRecord* record = registry_.extension(wire::bytes(request, "identifier").value_or(""));
  wire::Writer writer;
  writer.field("ok", true).field("registered", record != nullptr);
  if (record != nullptr) writer.field("enabled", record->enabled).field("path", record->bundlePath);
  return std::move(writer).finish();
}

std::string Daemon::setExtensionEnabled(Object request, Held&) {
  std::string identifier = wire::bytes(request, "identifier").value_or("");
  ExtensionRecord* record = registry_.extension(identifier);
  if (record == nullptr) {
    return failureAnswer(
        described(NSFileProviderErrorApplicationExtensionNotFound, "No extension " + identifier + " is registered."));
  }
  // A request without "enabled" turns the extension on. The domains' own userEnabled switches are
  // not touched, so they still hold the user's choice when the extension is enabled again.
  record->enabled = wire::boolean(request, "enabled").value_or(true);
  if (record->enabled) {
    presentAll(record->identifier);
  } else {
    // Only started here; handle finishes it after the registry lock is released.
    takeDownAll(record->identifier);
  }
  return saved();
}

std::string Daemon::getDomains(Object request, Held&) {
  ExtensionRecord* extension = extensionForCaller(wire::bytes(request, "caller").value_or(""));
  if (extension == nullptr) {
    return failureAnswer(described(NSFileProviderErrorProviderNotFound,
                                   "No file-provider extension is registered for this application."));
  }
  wire::Writer writer;
  writer.field("ok", true).key("domains").beginArray();
  // The registry keeps the domains of all extensions in one list, so those of other extensions are
  // skipped to show a caller only its own.
  for (const auto& domain : registry_.domains) {
    if (domain.extension == extension->identifier) writeDomain(writer, domain);
  }
  writer.endArray();
  return std::move(writer).finish();
}

std::string Daemon::addDomain(Object request, Held&) {
  ExtensionRecord* extension = extensionForCaller(wire::bytes(request, "caller").value_or(""));
  if (extension == nullptr) {
    return failureAnswer(described(NSFileProviderErrorApplicationExtensionNotFound,
                                   "The application's file-provider extension is not registered."));
  }
  if (!extension->enabled) {
    return failureAnswer(described(NSFileProviderErrorDomainDisabled,
                                   "The file-provider extension " + extension->identifier + " is disabled."));
  }
  // A request without a "domain" object leaves the identifier empty, and usableIdentifier then
  // refuses it.
  auto entry = wire::object(request, "domain");
  DomainRecord domain;
  if (entry) {
    domain.identifier = wire::bytes(*entry, "identifier").value_or("");
    domain.displayName = wire::bytes(*entry, "displayName").value_or("");
    domain.userEnabled = wire::boolean(*entry, "userEnabled").value_or(true);
  }
  domain.extension = extension->identifier;
  if (!usableIdentifier(domain.identifier)) {
    Error error{std::string(NSCocoaErrorDomain), 3328, {}};  // NSFeatureUnsupportedError's neighbour: bad argument
    error.userInfo.emplace(std::string(NSLocalizedDescriptionKey),
                           "The domain identifier \"" + domain.identifier + "\" cannot name a folder.");
    return failureAnswer(error);
  }
  // The lookup goes by identifier alone, so identifiers are unique across all extensions: a second
  // extension cannot add "work" while the first one has it.
  if (DomainRecord* existing = registry_.domain(domain.identifier)) {
    if (existing->extension != domain.extension) {
      return failureAnswer(
          described(NSFileProviderErrorProviderNotFound,
                    "The domain \"" + domain.identifier + "\" belongs to another file-provider extension."));
    }
    // Adding a domain again updates its name; the user's switch stays.
    existing->displayName = domain.displayName;
  } else {
    registry_.domains.push_back(domain);
  }
  // The folder has to exist, as this user's own, before present is called for the domain.
  if (auto made = ownFolder(rootFolder(domain)); !made) return failureAnswer(made.error());
  fpd::log("added domain " + domain.identifier + " of " + domain.extension);
  std::string answer = saved();
  // Looked up again instead of passing the local copy, whose userEnabled comes from the request.
  // For a domain the user had switched off, a repeated add may say true while the stored record
  // still says false, and the stored one counts.
  if (DomainRecord* added = registry_.domain(domain.identifier)) present(*added);
  return answer;
}

std::string Daemon::getUserVisibleURL(Object request, Held&) {
  auto domain = callerDomain(request);
  if (!domain) return failureAnswer(domain.error());
  std::string item = wire::bytes(request, "item").value_or("");
  if (item != NSFileProviderRootContainerItemIdentifier) {
    return failureAnswer(described(NSFileProviderErrorNoSuchItem, "Only the root of a domain has a folder here."));
  }
  std::string folder = rootFolder(**domain);
  // The folder is created if it is gone, so the path in a successful answer existed when it was
  // checked.
  if (auto made = ownFolder(folder); !made) return failureAnswer(made.error());
  wire::Writer writer;
  writer.field("ok", true).field("path", folder);
  return std::move(writer).finish();
}

std::string Daemon::setDomainEnabled(Object request, Held&) {
  std::string identifier = wire::bytes(request, "domain").value_or("");
  DomainRecord* domain = registry_.domain(identifier);
  if (domain == nullptr) {
    return failureAnswer(described(NSFileProviderErrorProviderDomainNotFound,
                                   "No file-provider domain \"" + identifier + "\" is registered."));
  }
  // As with extensions, a request without "enabled" switches the domain on.
  domain->userEnabled = wire::boolean(request, "enabled").value_or(true);
  if (domain->userEnabled) {
    present(*domain);
  } else {
    takeDown(identifier);
  }
  return saved();
}

std::string Daemon::signals(Object request, Held&) {
  std::string identifier = wire::bytes(request, "domain").value_or("");
  wire::Writer writer;
  writer.field("ok", true).key("signals").beginArray();
  // A domain without recorded signals gives an empty list, not a failure. Each entry carries
  // either "container" or "code", depending on its kind.
  for (const auto& signal : signals_[identifier]) {
    writer.beginObject().field("kind", signal.kind);
    if (signal.kind == "enumerator") {
      writer.field("container", signal.container);
    } else {
      writer.key("code").integer(signal.code);
    }
    writer.endObject();
  }
  writer.endArray();
  return std::move(writer).finish();
}

std::string Daemon::refused(Object request, Held& held) {
  std::string identifier = wire::bytes(request, "domain").value_or("");
  if (registry_.domain(identifier) == nullptr) {
    return failureAnswer(described(NSFileProviderErrorProviderDomainNotFound,
                                   "No file-provider domain \"" + identifier + "\" is registered."));
  }
  // The presenter is asked without the registry lock, so a slow answer holds up no other request.
  // From here on only the copied identifier is used, nothing that points into the registry.
  held.registry.unlock();
  wire::Writer writer;
  writer.field("ok", true).key("refused").beginArray();
  // Without a presenter nothing can have been refused, and the answer is an empty list.
  if (presenter_) {
    for (const auto& change : presenter_->refused(identifier)) {
      writer.beginObject().field("path", change.path).field("change", change.change).field("reason", change.reason);
      writer.endObject();
    }
  }
  writer.endArray();
  return std::move(writer).finish();
}

// Shared start of itemStates, evict and keep. An empty result means go on: the domain is
// registered, a presenter exists and the registry lock is released. Otherwise the result is the
// finished failure answer, to be returned as it is.
std::optional<std::string> Daemon::letGoForItems(const std::string& domain, Held& held) {
  if (registry_.domain(domain) == nullptr) {
    return failureAnswer(described(NSFileProviderErrorProviderDomainNotFound,
                                   "No file-provider domain \"" + domain + "\" is registered."));
  }
  // The folder's replica answers, without the registry lock.
  held.registry.unlock();
  if (!presenter_) return failureAnswer(DomainPresenter::notShown(domain));
  return std::nullopt;
}

std::string Daemon::itemStates(Object request, Held& held) {
  std::string identifier = wire::bytes(request, "domain").value_or("");
  if (auto failed = letGoForItems(identifier, held)) return *failed;
  auto states = presenter_->states(identifier, itemPathOf(request));
  return states ? statesAnswer(*states) : failureAnswer(states.error());
}

std::string Daemon::evict(Object request, Held& held) {
  std::string identifier = wire::bytes(request, "domain").value_or("");
  // For evict and keep, handle has already called beginChange under the registry lock; the work
  // itself runs after that lock is gone.
  if (auto failed = letGoForItems(identifier, held)) return *failed;
  auto evicted = presenter_->evict(identifier, itemPathOf(request));
  return evicted ? evictedAnswer(*evicted) : failureAnswer(evicted.error());
}

std::string Daemon::keep(Object request, Held& held) {
  std::string identifier = wire::bytes(request, "domain").value_or("");
  if (auto failed = letGoForItems(identifier, held)) return *failed;
  auto kept = presenter_->keep(identifier, itemPathOf(request));
  return kept ? keptAnswer(*kept) : failureAnswer(kept.error());
}

std::string Daemon::process(Object request, Held&) {
  std::string identifier = wire::bytes(request, "domain").value_or("");
  wire::Writer writer;
  writer.field("ok", true);
  // The answer is ok even for a domain without a process, or with one that reports no pid; "pid"
  // is then simply missing.
  if (auto found = processes_.find(identifier); found != processes_.end()) {
    if (auto pid = found->second->pid()) writer.key("pid").integer(*pid);
  }
  return std::move(writer).finish();
}

std::string Daemon::signalEnumerator(Object request, Held& held) {
  Signal signal;
  signal.kind = "enumerator";
  signal.container = wire::bytes(request, "container").value_or("");
  return recordSignal(request, held, std::move(signal));
}

std::string Daemon::signalErrorResolved(Object request, Held& held) {
  Signal signal;
  signal.kind = "resolved";
  // Without an "error" object the code keeps the default value of Signal.
  if (auto error = wire::object(request, "error")) signal.code = wire::readError(*error).code;
  return recordSignal(request, held, std::move(signal));
}

// Shared end of both signal requests. The signal is recorded only if the domain is the caller's
// and both switches, the extension's and the domain's, are on; a refused signal leaves no trace in
// the list.
std::string Daemon::recordSignal(Object request, Held& held, Signal signal) {
  auto domain = callerDomain(request);
  if (!domain) return failureAnswer(domain.error());
  ExtensionRecord* extension = registry_.extension((*domain)->extension);
  if (extension == nullptr || !extension->enabled) {
    return failureAnswer(described(NSFileProviderErrorDomainDisabled,
                                   "The file-provider extension " + (*domain)->extension + " is disabled."));
  }
  if (!(*domain)->userEnabled) {
    return failureAnswer(
        described(NSFileProviderErrorDomainDisabled, "The domain \"" + (*domain)->identifier + "\" is disabled."));
  }
  // Worked out now, because the signal is moved into the list below and its fields cannot be
  // relied on afterwards.
  bool workingSet = signal.kind == "enumerator" && signal.container == NSFileProviderWorkingSetContainerItemIdentifier;
  // A copy, since the record may change or go once the registry lock is released.
  std::string identifier = (*domain)->identifier;
  auto& list = signals_[identifier];
  list.push_back(std::move(signal));
  // A record for inspection, not a history: keep the newest thousand.
  if (list.size() > 1000) list.erase(list.begin());
  // Checked while the registry is still locked. For a domain that is not presented, or for any
  // other container, the signal is only recorded.
  if (workingSet && presented_.contains(identifier)) {
    // Not under the registry lock: the presenter may be busy taking
    // another domain down.
    held.registry.unlock();
    presenter_->workingSetChanged(identifier);
  }
  return successAnswer();
}

// Where the user's data of a removed domain is kept, under a new name.
Result<std::string> Daemon::preservedFolder(const std::string& identifier) const {
  std::error_code ignored;
  // Only picks a free name and makes the parent folder; the caller creates the target with mkdir
  // or moves a folder onto it. Both callers run under changes_, so two removals cannot pick the
  // same name.
  std::string kept = dataDir_ + "/orvik-fpd/preserved";
  if (auto made = ownFolder(kept); !made) return std::unexpected(made.error());
  std::string target = kept + "/" + identifier + "-" + std::to_string(std::time(nullptr));
  // For "work" at second 1700000000 the first choice is "work-1700000000"; if that exists,
  // "work-1700000000-2" is tried, then "-3", until a name is free.
  for (int n = 2; std::filesystem::exists(target, ignored); ++n) {
    target = kept + "/" + identifier + "-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(n);
  }
  return target;
}

// Called with changes_ held, mutex_ free and the domain already taken down. An empty keepFolder
// means the unsent changes are not kept. The result names the separate preserved folder if one was
// made and something went into it; it is empty when the changes went into the domain's own folder.
Result<std::optional<std::string>> Daemon::discardReplica(const std::string& identifier,
                                                         const std::optional<std::string>& keepFolder, bool usable) {
  // The changes that never reached the host go into the folder, which is
  // then kept as it is; into a preserved folder of their own when the
  // domain's folder is gone or not one (a dead mount, say).
  std::optional<std::string> keepIn;
  std::optional<std::string> preserved;
  std::error_code ignored;
  if (keepFolder && usable) {
    keepIn = *keepFolder;
  } else if (keepFolder) {
    auto target = preservedFolder(identifier);
    if (!target) return std::unexpected(target.error());
    // Mkdir fails if the name already exists, so the folder is new and empty, and removing it
    // again after a failed discard touches nothing older.
    if (::mkdir(target->c_str(), 0700) != 0) return std::unexpected(posixError(errno, "mkdir " + *target));
    keepIn = preserved = *target;
  }
  if (auto discarded = presenter_->discard(identifier, keepIn); !discarded) {
    // Nothing is removed: the domain is shown again, its replica intact.
    if (preserved) std::filesystem::remove_all(*preserved, ignored);
    {
      std::lock_guard lock(mutex_);
      // The mark has to go before present, since no process is started for a domain that is being
      // removed.
      retiring_.erase(identifier);
      if (DomainRecord* still = registry_.domain(identifier)) present(*still);
    }
    finishTakeDowns();
    return std::unexpected(discarded.error());
  }
  // Nothing was waiting to be kept, so the empty folder goes and no path is reported to the
  // client.
  if (preserved && isEmptyDirectory(*preserved)) {
    ::rmdir(preserved->c_str());
    preserved.reset();
  }
  return preserved;
}

std::string Daemon::removeDomain(Object request, Held& held) {
  // One change of what is shown at a time, and the registry lock only for
  // the registry: taking the domain down may take a moment, and other
  // requests (the tool's, the folder's own signals) are answered meanwhile.
  std::lock_guard changing(changes_);
  // Declared before settle, and so destroyed after it: settle refers to this identifier and reads
  // it when it is destroyed. It is empty until the record is copied in below, so an early failure
  // has nothing to erase.
  DomainRecord removed;
  // No process is started for the domain while it is being removed; however
  // the removal ends, one may be again (when the domain is still there).
  struct Settle {
    Daemon& daemon;
    const std::string& identifier;
    // Takes mutex_ itself. The locks below live in inner blocks and are released before this runs
    // on every return, while changes_ is still held.
    ~Settle() {
      std::lock_guard lock(daemon.mutex_);
      daemon.retiring_.erase(identifier);
    }
  } settle{*this, removed.identifier};
  {
    std::lock_guard lock(mutex_);
    // The domain is checked before the client is told that the change begins, so a wrong request
    // fails without a false start.
    auto domain = callerDomain(request);
    if (!domain) return failureAnswer(domain.error());
    // Another change may have held this one up: the domain comes down only
    // while its client still waits for the removal.
    if (!held.client.beginChange()) return failureAnswer(WaitingClient::notBegunError());
    // A full copy, because the steps below run without the registry lock.
    removed = **domain;
    // Marked before the take-down starts, under the same lock, so no process can be started in
    // between.
    retiring_.insert(removed.identifier);
    takeDown(removed.identifier);
  }
  // Its extension calls end first, so that an upload waiting for a host that
  // does not answer ends at once; then the folder comes down, before it
  // moves.
  finishTakeDowns(true);
  // Only mode 2 keeps the user's data. With any other value, or none, the folder is deleted.
  std::int64_t mode = wire::integer(request, "mode").value_or(0);
  std::string folder = rootFolder(removed);
  std::error_code ignored;
  struct stat info {};
  // Lstat does not follow a symbolic link, so a link in the folder's place is not usable, and
  // neither is another user's folder.
  const bool usable = ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
  std::optional<std::string> preserved;
  if (presenter_) {
    auto kept = discardReplica(removed.identifier, mode == 2 ? std::optional<std::string>(folder) : std::nullopt, usable);
    if (!kept) return failureAnswer(kept.error());
    preserved = std::move(*kept);
  }
  // Tested after the replica is discarded, because that may have put unsent changes into a folder
  // that was empty before. A folder that cannot be read does not count as empty, so it is moved
  // and not deleted.
  if (mode == 2 && usable && !isEmptyDirectory(folder)) {
    // The user's data is kept: the folder moves aside, under a new name.
    auto target = preservedFolder(removed.identifier);
    if (!target) return failureAnswer(target.error());
    if (::rename(folder.c_str(), target->c_str()) != 0) return failureAnswer(posixError(errno, "rename " + folder));
    // Overwrites nothing: with a usable folder, discardReplica returns no path of its own.
    preserved = *target;
  } else {
    std::filesystem::remove_all(folder, ignored);
  }
  {
    std::lock_guard lock(mutex_);
    // The record goes last, so a failure in the steps above leaves the domain registered.
    std::erase_if(registry_.domains, [&](const DomainRecord& d) { return d.identifier == removed.identifier; });
    signals_.erase(removed.identifier);
    fpd::log("removed domain " + removed.identifier + (preserved ? ", kept in " + *preserved : std::string()));
    if (auto written = registry_.save(); !written) return failureAnswer(written.error());
  }
  wire::Writer writer;
  writer.field("ok", true);
  if (preserved) writer.field("preserved", *preserved);
  return std::move(writer).finish();
}

std::string Daemon::invoke(Object request, Held& held) {
  // A shared owner keeps the process object alive during the call, even if the daemon drops its
  // own reference after mutex_ is released.
  std::shared_ptr<ExtensionProcess> process;
  {
    std::lock_guard lock(mutex_);
    auto found = processFor(wire::bytes(request, "domain").value_or(""));
    if (!found) return failureAnswer(found.error());
    process = *found;
  }
  auto call = wire::object(request, "call");
  if (!call) return failureAnswer(wire::protocolError("invoke without a call"));
  // A creation, modification or deletion reaches the extension only while
  // its client still waits for it.
  std::string op = wire::bytes(*call, "op").value_or("");
  namespace calls = wire::invoke_ops;
  // Other calls, which change nothing, go ahead without asking. This is why the table marks invoke
  // as kInside: the kind of call is known only here.
  if ((op == calls::kCreate || op == calls::kModify || op == calls::kDelete) && !held.client.beginChange()) {
    return failureAnswer(WaitingClient::notBegunError());
  }
  WaitingClient& client = held.client;
  // The call runs without any lock, so a slow extension does not block other requests. Messages on
  // the way are sent to the client through report; a request without "progress" counts as not
  // wanting them.
  return fpd::invoke(*process, *call, wire::boolean(request, "progress") == true,
                     [&client](const std::string& message) { return client.report(message); });
}

}  // namespace orvik::fpd
