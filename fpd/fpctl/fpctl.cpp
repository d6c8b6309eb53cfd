#include "fpd/fpctl/fpctl.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <unistd.h>

#include "fpd/wire/control_ops.h"
#include "fpd/wire/fpd_client.h"
#include "fpd/wire/item_codec.h"
#include "fpd/wire/message.h"
#include "platform/enumeration.h"
#include "platform/file_provider_error_codes.h"
#include "platform/item.h"
#include "platform/item_identifier.h"
#include "platform/posix/directories.h"
#include "platform/posix/internet_date.h"
#include "json/utf8.h"

namespace orvik::fpctl {
namespace {

using Object = simdjson::dom::object;

constexpr std::string_view kUsage =
    "usage: fpctl start | stop | DOMAIN list CONTAINER [PAGE] | DOMAIN changes ANCHOR [--container C] | "
    "DOMAIN anchor [--container C] | DOMAIN item ID | DOMAIN fetch ID | "
    "DOMAIN create PARENT NAME [--folder] [--file PATH] | "
    "DOMAIN modify ID BASE [--name N] [--parent P] [--file PATH] | DOMAIN delete ID BASE | "
    "DOMAIN signals | DOMAIN process | DOMAIN refused | DOMAIN status [PATH] | DOMAIN evict PATH | "
    "DOMAIN keep PATH | DOMAIN enable | DOMAIN disable";

// The platform's reserved identifiers by short names.
std::string identifier(std::string_view text) {
  if (text == "ROOT") return std::string(NSFileProviderRootContainerItemIdentifier);
  if (text == "WORKING_SET") return std::string(NSFileProviderWorkingSetContainerItemIdentifier);
  if (text == "TRASH") return std::string(NSFileProviderTrashContainerItemIdentifier);
  return std::string(text);
}

std::string page(std::string_view text) {
  if (text == "BY_NAME") return std::string(NSFileProviderInitialPageSortedByName);
  if (text == "BY_DATE") return std::string(NSFileProviderInitialPageSortedByDate);
  return std::string(text);
}

std::string absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  auto cwd = workingDirectory();
  if (!cwd) return path;  // the service says what it cannot open
  return *cwd + "/" + path;
}

Outcome printed(std::string line, bool failed) { return Outcome{std::move(line) + "\n", failed ? 1 : 0}; }

Outcome errorLine(const Error& error) {
  wire::Writer writer;
  writer.key("error");
  wire::writeError(writer, error);
  return printed(std::move(writer).finish(), true);
}

Outcome usage() {
  wire::Writer writer;
  writer.field("error", kUsage);
  return printed(std::move(writer).finish(), true);
}

// Bytes that the platform keeps (versions, pages, anchors) shown as the
// text they hold.
void text(wire::Writer& writer, std::string_view key, std::string_view bytes) {
  writer.field(key, decodeUtf8Lossy(bytes));
}

std::string isoDate(Date date) {
  return writeInternetDateTime(date.time_since_epoch().count() * 1000, DateFraction::kMicroseconds);
}

std::string_view policyName(FileProviderContentPolicy policy) {
  switch (policy) {
    case FileProviderContentPolicy::inherited: return "inherited";
    case FileProviderContentPolicy::downloadLazily: return "downloadLazily";
    case FileProviderContentPolicy::downloadLazilyAndEvictOnRemoteUpdate:
      return "downloadLazilyAndEvictOnRemoteUpdate";
    case FileProviderContentPolicy::downloadEagerlyAndKeepDownloaded: return "downloadEagerlyAndKeepDownloaded";
  }
  return "unknown";
}

// Every attribute the item answers; an attribute it does not answer is left
// out, as the platform then applies its own default.
void renderItem(wire::Writer& writer, const FileProviderItem& item) {
  writer.beginObject();
  writer.field("identifier", item.itemIdentifier()).field("parent", item.parentItemIdentifier());
  writer.field("filename", item.filename());
  auto type = item.contentType();
  if (type) writer.field("contentType", type->identifier);
  if (auto caps = item.capabilities()) {
    bool folder = type && *type == UTType::folder();
    static constexpr std::string_view kFile[] = {"allowsReading",  "allowsWriting",  "allowsReparenting",
                                                 "allowsRenaming", "allowsTrashing", "allowsDeleting",
                                                 "allowsEvicting", "allowsExcludingFromSync"};
    static constexpr std::string_view kFolder[] = {"allowsContentEnumerating", "allowsAddingSubItems"};
    writer.key("capabilities").beginArray();
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((*caps & (1u << bit)) == 0) continue;
      writer.string(folder && bit < 2 ? kFolder[bit] : kFile[bit]);
    }
    writer.endArray();
  }
  if (auto version = item.itemVersion()) {
    writer.key("version").beginObject();
    text(writer, "content", version->contentVersion);
    text(writer, "metadata", version->metadataVersion);
    writer.endObject();
  }
  if (auto size = item.documentSize()) writer.key("size").integer(*size);
  if (auto date = item.contentModificationDate()) writer.field("date", isoDate(*date));
  if (auto policy = item.contentPolicy()) writer.field("policy", policyName(*policy));
  writer.endObject();
}

void renderItems(wire::Writer& writer, std::string_view key, Object answer) {
  writer.key(key).beginArray();
  for (const auto& item : wire::readItems(answer, key)) renderItem(writer, *item);
  writer.endArray();
}

void renderItemField(wire::Writer& writer, Object answer) {
  simdjson::dom::element value;
  if (answer["item"].get(value) != simdjson::SUCCESS) return;
  if (auto item = wire::readItem(value)) {
    writer.key("item");
    renderItem(writer, *item);
  }
}

void renderProgress(wire::Writer& writer, Object answer) {
  if (auto progress = wire::object(answer, "progress")) {
    writer.key("progress").beginObject();
    writer.key("total").integer(wire::integer(*progress, "total").value_or(0));
    writer.key("completed").integer(wire::integer(*progress, "completed").value_or(0)).endObject();
  }
}

// How long an extension operation may take before fpctl stops waiting for
// it: as long as the extension's own wait for its host (the channel's 120
// seconds for a call, 1200 for a transfer), the 20 seconds it gives a host
// it launched to come up, and a margin for the service's own part.
constexpr int kCallSeconds = 120 + 20 + 10;
constexpr int kTransferSeconds = 1200 + 20 + 10;
// A call that reports its progress does so once a second, and the service
// writes each message in one go: this long without the next report (or the
// answer), or for one message to come whole, means the service is stuck.
constexpr int kMessageSeconds = 10;

// A call that takes long shows its progress on standard error, a line a
// second, while standard output keeps the one answer line.
Result<wire::Message> invoke(const std::string& domain, const std::function<void(wire::Writer&)>& fill,
                             int seconds = kCallSeconds) {
  wire::Writer request;
  request.field("op", wire::control_ops::kInvoke).field("domain", domain).key("call").beginObject();
  fill(request);
  request.endObject();
  request.field("progress", true);
  fpd_client::CallOptions options;
  options.answerSeconds = seconds;
  options.messageSeconds = kMessageSeconds;
  options.onProgress = [](const wire::Message& message) {
    auto progress = wire::object(message.object(), "progress");
    if (!progress) return;
    std::fprintf(stderr, "fpctl: %lld s, %lld of %lld done\n",
                 static_cast<long long>(wire::integer(message.object(), "seconds").value_or(0)),
                 static_cast<long long>(wire::integer(*progress, "completed").value_or(0)),
                 static_cast<long long>(wire::integer(*progress, "total").value_or(0)));
  };
  return fpd_client::call(std::move(request).finish(), options);
}

// Options after the positional arguments: "--name VALUE" and flags.
struct Options {
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> values;
  bool folder = false;
};

std::optional<Options> parse(const std::vector<std::string>& arguments, std::size_t from) {
  Options options;
  for (std::size_t i = from; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--folder") {
      options.folder = true;
    } else if (argument == "--name" || argument == "--parent" || argument == "--file" || argument == "--container") {
      if (i + 1 >= arguments.size()) return std::nullopt;
      options.values[argument.substr(2)] = arguments[++i];
    } else if (argument.starts_with("--")) {
      return std::nullopt;
    } else {
      options.positional.push_back(argument);
    }
  }
  return options;
}

// A request of the service itself, printed as the service answered it,
// within the tool's limits: a request that changes something may take a
// folder's mount or unmount, one that only reads is answered at once.
enum class Asks { kReads, kChanges };
int secondsFor(Asks asks) {
  return asks == Asks::kChanges ? fpd_client::kRegistryAnswerSeconds : fpd_client::kQueryAnswerSeconds;
}

Outcome simple(std::string_view op, Asks asks, const std::function<void(wire::Writer&)>& fill = nullptr) {
  wire::Writer request;
  request.field("op", op);
  if (fill) fill(request);
  auto answer = fpd_client::call(std::move(request).finish(), true, secondsFor(asks));
  if (!answer) return errorLine(answer.error());
  return printed(std::string(simdjson::to_string(answer->object())), false);
}

// The answer of an invoked operation, or the line of its failure: the
// service's, or the extension's under the answer's "error".
Result<wire::Message> invoked(Result<wire::Message> answer) {
  if (!answer) return answer;
  if (auto error = wire::object(answer->object(), "error")) return std::unexpected(wire::readError(*error));
  return answer;
}

// What an operation with a completion gave the platform, after what
// `extra` adds: the file, the item, and the progress object.
Outcome completed(const Result<wire::Message>& answer, const std::function<void(wire::Writer&, Object)>& extra) {
  if (!answer) return errorLine(answer.error());
  Object result = answer->object();
  wire::Writer out;
  if (auto file = wire::bytes(result, "file")) out.field("file", *file);
  renderItemField(out, result);
  if (extra) extra(out, result);
  renderProgress(out, result);
  return printed(std::move(out).finish(), false);
}

void changeOutcome(wire::Writer& out, Object result) {
  out.key("stillPending").integer(wire::integer(result, "stillPending").value_or(0));
  out.field("shouldFetchContent", wire::boolean(result, "shouldFetchContent").value_or(false));
}

std::optional<std::string> value(const Options& options, std::string_view key) {
  auto found = options.values.find(key);
  if (found == options.values.end()) return std::nullopt;
  return found->second;
}

namespace ops = wire::invoke_ops;

Outcome list(const std::string& domain, const Options& options) {
  const auto& args = options.positional;
  auto answer = invoked(invoke(domain, [&](wire::Writer& w) {
    w.field("op", ops::kList).field("container", identifier(args[0]));
    w.field("page", args.size() == 2 ? page(args[1]) : std::string(NSFileProviderInitialPageSortedByName));
  }));
  if (!answer) return errorLine(answer.error());
  Object result = answer->object();
  wire::Writer out;
  renderItems(out, "items", result);
  auto next = wire::bytes(result, "page");
  out.key("page");
  next ? out.string(decodeUtf8Lossy(*next)) : out.null();
  return printed(std::move(out).finish(), false);
}

Outcome changes(const std::string& domain, const Options& options) {
  auto answer = invoked(invoke(domain, [&](wire::Writer& w) {
    w.field("op", ops::kChanges).field("container", identifier(value(options, "container").value_or("WORKING_SET")));
    w.field("anchor", options.positional[0]);
  }));
  if (!answer) return errorLine(answer.error());
  Object result = answer->object();
  wire::Writer out;
  renderItems(out, "updated", result);
  out.key("deleted").beginArray();
  if (auto ids = wire::array(result, "deleted")) {
    for (auto id : *ids) out.string(wire::bytes(id).value_or(""));
  }
  out.endArray();
  text(out, "anchor", wire::bytes(result, "anchor").value_or(""));
  out.field("moreComing", wire::boolean(result, "moreComing").value_or(false));
  return printed(std::move(out).finish(), false);
}

Outcome anchor(const std::string& domain, const Options& options) {
  auto answer = invoked(invoke(domain, [&](wire::Writer& w) {
    w.field("op", ops::kAnchor).field("container", identifier(value(options, "container").value_or("WORKING_SET")));
  }));
  if (!answer) return errorLine(answer.error());
  auto current = wire::bytes(answer->object(), "anchor");
  wire::Writer out;
  out.key("anchor");
  current ? out.string(decodeUtf8Lossy(*current)) : out.null();
  return printed(std::move(out).finish(), false);
}

Outcome item(const std::string& domain, const Options& options) {
  return completed(invoked(invoke(domain, [&](wire::Writer& w) {
                     w.field("op", ops::kItem).field("id", identifier(options.positional[0]));
                   })),
                   nullptr);
}

Outcome fetch(const std::string& domain, const Options& options) {
  return completed(invoked(invoke(domain, [&](wire::Writer& w) {
                     w.field("op", ops::kFetch).field("id", identifier(options.positional[0]));
                   }, kTransferSeconds)),
                   nullptr);
}

Outcome create(const std::string& domain, const Options& options) {
  const auto& args = options.positional;
  auto file = value(options, "file");
  return completed(invoked(invoke(domain,
                                  [&](wire::Writer& w) {
                                    wire::WireItem item;
                                    item.parent = identifier(args[0]);
                                    item.name = args[1];
                                    if (options.folder) item.type = UTType::folder();
                                    FileProviderItemFields fields =
                                        NSFileProviderItemFilename | NSFileProviderItemParentItemIdentifier;
                                    if (file) fields |= NSFileProviderItemContents;
                                    w.field("op", ops::kCreate).key("item");
                                    wire::writeItem(w, item);
                                    w.key("fields").integer(static_cast<std::int64_t>(fields));
                                    if (file) w.field("contents", absolute(*file));
                                  },
                                  kTransferSeconds)),
                   changeOutcome);
}

Outcome modify(const std::string& domain, const Options& options) {
  const auto& args = options.positional;
  // The platform hands the extension the whole item with its new values:
  // the current item, as the extension reports it, with the changes.
  auto current = invoked(
      invoke(domain, [&](wire::Writer& w) { w.field("op", ops::kItem).field("id", identifier(args[0])); }));
  if (!current) return errorLine(current.error());
  simdjson::dom::element reported;
  std::shared_ptr<const wire::WireItem> found;
  if (current->object()["item"].get(reported) == simdjson::SUCCESS) found = wire::readItem(reported);
  if (!found) return errorLine(fileProviderError(NSFileProviderErrorNoSuchItem));
  wire::WireItem item = *found;
  FileProviderItemFields fields = 0;
  if (auto name = value(options, "name")) {
    item.name = *name;
    fields |= NSFileProviderItemFilename;
  }
  if (auto parent = value(options, "parent")) {
    item.parent = identifier(*parent);
    fields |= NSFileProviderItemParentItemIdentifier;
  }
  auto file = value(options, "file");
  if (file) fields |= NSFileProviderItemContents;
  return completed(invoked(invoke(domain,
                                  [&](wire::Writer& w) {
                                    w.field("op", ops::kModify).key("item");
                                    wire::writeItem(w, item);
                                    w.key("baseVersion");
                                    wire::writeVersion(w, FileProviderItemVersion{args[1], args[1]});
                                    w.key("fields").integer(static_cast<std::int64_t>(fields));
                                    if (file) w.field("contents", absolute(*file));
                                  },
                                  kTransferSeconds)),
                   changeOutcome);
}

Outcome remove(const std::string& domain, const Options& options) {
  const auto& args = options.positional;
  return completed(invoked(invoke(domain,
                                  [&](wire::Writer& w) {
                                    w.field("op", ops::kDelete).field("id", identifier(args[0])).key("baseVersion");
                                    wire::writeVersion(w, FileProviderItemVersion{args[1], args[1]});
                                  })),
                   [](wire::Writer& out, Object) { out.field("ok", true); });
}

Outcome signals(const std::string& domain, const Options&) {
  return simple(wire::control_ops::kSignals, Asks::kReads, [&](wire::Writer& w) { w.field("domain", domain); });
}

Outcome process(const std::string& domain, const Options&) {
  return simple(wire::control_ops::kProcess, Asks::kReads, [&](wire::Writer& w) { w.field("domain", domain); });
}

Outcome refused(const std::string& domain, const Options&) {
  return simple(wire::control_ops::kRefused, Asks::kReads, [&](wire::Writer& w) { w.field("domain", domain); });
}

// The item a command names: its path as given (none: the root, wherever
// the command runs), and the working directory, against which the service
// takes a relative path that lies in the domain's folder.
void itemPath(wire::Writer& w, const std::string& domain, const Options& options) {
  w.field("domain", domain).field("path", options.positional.empty() ? std::string("/") : options.positional[0]);
  // None when it cannot be read: the service then takes no relative path.
  w.field("cwd", workingDirectory().value_or(std::string()));
}

// The states of an item and of what is in it, one line each, and the
// domain's counts as a last line when the item is the root.
Outcome status(const std::string& domain, const Options& options) {
  wire::Writer request;
  request.field("op", wire::control_ops::kItemStates);
  itemPath(request, domain, options);
  auto answer = fpd_client::call(std::move(request).finish(), true, secondsFor(Asks::kReads));
  if (!answer) return errorLine(answer.error());
  std::string lines;
  if (auto items = wire::array(answer->object(), "items"))
    for (auto item : *items) lines += simdjson::to_string(item) + "\n";
  if (auto summary = wire::object(answer->object(), "summary")) {
    lines += "{\"summary\":";
    lines += simdjson::to_string(*summary);
    lines += "}\n";
  }
  return Outcome{std::move(lines), 0};
}

Outcome evict(const std::string& domain, const Options& options) {
  return simple(wire::control_ops::kEvict, Asks::kChanges, [&](wire::Writer& w) { itemPath(w, domain, options); });
}

Outcome keep(const std::string& domain, const Options& options) {
  return simple(wire::control_ops::kKeep, Asks::kChanges, [&](wire::Writer& w) { itemPath(w, domain, options); });
}

Outcome setEnabled(const std::string& domain, bool enabled) {
  return simple(wire::control_ops::kSetDomainEnabled, Asks::kChanges,
                [&](wire::Writer& w) { w.field("domain", domain).field("enabled", enabled); });
}

Outcome enable(const std::string& domain, const Options&) { return setEnabled(domain, true); }
Outcome disable(const std::string& domain, const Options&) { return setEnabled(domain, false); }

Outcome start() { return simple(wire::control_ops::kPing, Asks::kReads); }

Outcome stop() {
  // Stopping a service that is not running is no error, and must not
  // start one.
  wire::Writer request;
  request.field("op", wire::control_ops::kStop);
  auto answer = fpd_client::call(std::move(request).finish(), false, secondsFor(Asks::kChanges));
  wire::Writer writer;
  writer.field("ok", true).field("wasRunning", answer.has_value());
  return printed(std::move(writer).finish(), false);
}

// A command of the whole service: "fpctl WORD".
struct ServiceCommand {
  std::string_view word;
  Outcome (*run)();
};

constexpr ServiceCommand kServiceCommands[] = {
    {"start", start},
    {"stop", stop},
};

// A command of one domain: "fpctl DOMAIN WORD ARGUMENTS... OPTIONS...", with
// how many positional arguments it takes.
struct DomainCommand {
  std::string_view word;
  std::size_t fewest;
  std::size_t most;
  Outcome (*run)(const std::string& domain, const Options& options);
};

constexpr std::size_t kAny = SIZE_MAX;

// The commands in the order they are matched, each with its function.
constexpr DomainCommand kDomainCommands[] = {
    {"list", 1, 2, list},
    {"changes", 1, 1, changes},
    {"anchor", 0, 0, anchor},
    {"item", 1, 1, item},
    {"fetch", 1, 1, fetch},
    {"create", 2, 2, create},
    {"modify", 2, 2, modify},
    {"delete", 2, 2, remove},
    {"signals", 0, kAny, signals},
    {"process", 0, kAny, process},
    {"refused", 0, kAny, refused},
    {"status", 0, 1, status},
    {"evict", 1, 1, evict},
    {"keep", 1, 1, keep},
    {"enable", 0, kAny, enable},
    {"disable", 0, kAny, disable},
};

}  // namespace

Outcome run(const std::vector<std::string>& arguments) {
  if (arguments.size() == 1) {
    for (const ServiceCommand& command : kServiceCommands) {
      if (command.word == arguments[0]) return command.run();
    }
  }
  if (arguments.size() < 2) return usage();
  auto options = parse(arguments, 2);
  if (!options) return usage();
  for (const DomainCommand& command : kDomainCommands) {
    if (command.word != arguments[1]) continue;
    std::size_t count = options->positional.size();
    if (count < command.fewest || count > command.most) return usage();
    return command.run(arguments[0], *options);
  }
  return usage();
}

}  // namespace orvik::fpctl
