#include "linux/fpctl.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "platform/enumeration.h"
#include "platform/item.h"
#include "platform/item_identifier.h"
#include "platform/linux/service_client.h"
#include "platform/linux/service_items.h"
#include "platform/linux/service_wire.h"
#include "protocol/utf8.h"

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
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return path;
  return std::string(buffer) + "/" + path;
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
  auto micros = date.time_since_epoch().count();
  auto seconds = micros / 1000000;
  auto fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<long long>(fraction));
  return buffer;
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

// A call that takes long shows its progress on standard error, a line a
// second, while standard output keeps the one answer line.
Result<wire::Message> invoke(const std::string& domain, const std::function<void(wire::Writer&)>& fill) {
  wire::Writer request;
  request.field("op", "invoke").field("domain", domain).key("call").beginObject();
  fill(request);
  request.endObject();
  request.field("progress", true);
  return service::call(std::move(request).finish(), true, 0, [](const wire::Message& message) {
    auto progress = wire::object(message.object(), "progress");
    if (!progress) return;
    std::fprintf(stderr, "fpctl: %lld s, %lld of %lld done\n",
                 static_cast<long long>(wire::integer(message.object(), "seconds").value_or(0)),
                 static_cast<long long>(wire::integer(*progress, "completed").value_or(0)),
                 static_cast<long long>(wire::integer(*progress, "total").value_or(0)));
  });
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

// The working directory, against which the service takes a relative path
// that lies in the domain's folder.
std::string workingDirectory() {
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof buffer) == nullptr ? std::string() : std::string(buffer);
}

// The states of an item and of what is in it, one line each, and the
// domain's counts as a last line when the item is the root.
Outcome states(const std::string& domain, const std::string& path) {
  wire::Writer request;
  request.field("op", "itemStates").field("domain", domain).field("path", path).field("cwd", workingDirectory());
  auto answer = service::call(std::move(request).finish());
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

Outcome simple(std::string op, std::function<void(wire::Writer&)> fill) {
  wire::Writer request;
  request.field("op", op);
  if (fill) fill(request);
  auto answer = service::call(std::move(request).finish());
  if (!answer) return errorLine(answer.error());
  return printed(std::string(simdjson::to_string(answer->object())), false);
}

}  // namespace

Outcome run(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return usage();
  if (arguments.size() == 1 && arguments[0] == "start") return simple("ping", nullptr);
  if (arguments.size() == 1 && arguments[0] == "stop") {
    // Stopping a service that is not running is no error, and must not
    // start one.
    wire::Writer request;
    request.field("op", "stop");
    auto answer = service::call(std::move(request).finish(), false);
    wire::Writer writer;
    writer.field("ok", true).field("wasRunning", answer.has_value());
    return printed(std::move(writer).finish(), false);
  }
  if (arguments.size() < 2) return usage();
  const std::string& domain = arguments[0];
  const std::string& command = arguments[1];
  auto options = parse(arguments, 2);
  if (!options) return usage();
  const auto& args = options->positional;
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    auto found = options->values.find(key);
    if (found == options->values.end()) return std::nullopt;
    return found->second;
  };

  if (command == "signals" || command == "process" || command == "refused") {
    return simple(command, [&](wire::Writer& w) { w.field("domain", domain); });
  }
  if (command == "status" && args.size() <= 1) return states(domain, args.empty() ? std::string() : args[0]);
  if ((command == "evict" || command == "keep") && args.size() == 1) {
    return simple(command, [&](wire::Writer& w) {
      w.field("domain", domain).field("path", args[0]).field("cwd", workingDirectory());
    });
  }
  if (command == "enable" || command == "disable") {
    return simple("setDomainEnabled",
                  [&](wire::Writer& w) { w.field("domain", domain).field("enabled", command == "enable"); });
  }

  wire::Writer out;
  Result<wire::Message> answer = std::unexpected(Error{});
  if (command == "list" && (args.size() == 1 || args.size() == 2)) {
    answer = invoke(domain, [&](wire::Writer& w) {
      w.field("op", "list").field("container", identifier(args[0]));
      w.field("page", args.size() == 2 ? page(args[1]) : std::string(NSFileProviderInitialPageSortedByName));
    });
  } else if (command == "changes" && args.size() == 1) {
    answer = invoke(domain, [&](wire::Writer& w) {
      w.field("op", "changes").field("container", identifier(value("container").value_or("WORKING_SET")));
      w.field("anchor", args[0]);
    });
  } else if (command == "anchor" && args.empty()) {
    answer = invoke(domain, [&](wire::Writer& w) {
      w.field("op", "anchor").field("container", identifier(value("container").value_or("WORKING_SET")));
    });
  } else if ((command == "item" || command == "fetch") && args.size() == 1) {
    answer = invoke(domain, [&](wire::Writer& w) { w.field("op", command).field("id", identifier(args[0])); });
  } else if (command == "create" && args.size() == 2) {
    auto file = value("file");
    answer = invoke(domain, [&](wire::Writer& w) {
      wire::WireItem item;
      item.parent = identifier(args[0]);
      item.name = args[1];
      if (options->folder) item.type = UTType::folder();
      FileProviderItemFields fields = NSFileProviderItemFilename | NSFileProviderItemParentItemIdentifier;
      if (file) fields |= NSFileProviderItemContents;
      w.field("op", "create").key("item");
      wire::writeItem(w, item);
      w.key("fields").integer(static_cast<std::int64_t>(fields));
      if (file) w.field("contents", absolute(*file));
    });
  } else if (command == "modify" && args.size() == 2) {
    // The platform hands the extension the whole item with its new values:
    // the current item, as the extension reports it, with the changes.
    auto current = invoke(domain, [&](wire::Writer& w) { w.field("op", "item").field("id", identifier(args[0])); });
    if (!current) return errorLine(current.error());
    if (auto error = wire::object(current->object(), "error")) return errorLine(wire::readError(*error));
    simdjson::dom::element value0;
    std::shared_ptr<const wire::WireItem> found;
    if (current->object()["item"].get(value0) == simdjson::SUCCESS) found = wire::readItem(value0);
    if (!found) return errorLine(fileProviderError(-1005));
    wire::WireItem item = *found;
    FileProviderItemFields fields = 0;
    if (auto name = value("name")) {
      item.name = *name;
      fields |= NSFileProviderItemFilename;
    }
    if (auto parent = value("parent")) {
      item.parent = identifier(*parent);
      fields |= NSFileProviderItemParentItemIdentifier;
    }
    auto file = value("file");
    if (file) fields |= NSFileProviderItemContents;
    answer = invoke(domain, [&](wire::Writer& w) {
      w.field("op", "modify").key("item");
      wire::writeItem(w, item);
      w.key("baseVersion");
      wire::writeVersion(w, FileProviderItemVersion{args[1], args[1]});
      w.key("fields").integer(static_cast<std::int64_t>(fields));
      if (file) w.field("contents", absolute(*file));
    });
  } else if (command == "delete" && args.size() == 2) {
    answer = invoke(domain, [&](wire::Writer& w) {
      w.field("op", "delete").field("id", identifier(args[0])).key("baseVersion");
      wire::writeVersion(w, FileProviderItemVersion{args[1], args[1]});
    });
  } else {
    return usage();
  }

  if (!answer) return errorLine(answer.error());
  Object result = answer->object();
  if (auto error = wire::object(result, "error")) return errorLine(wire::readError(*error));

  if (command == "list") {
    renderItems(out, "items", result);
    auto next = wire::bytes(result, "page");
    out.key("page");
    next ? out.string(decodeUtf8Lossy(*next)) : out.null();
  } else if (command == "changes") {
    renderItems(out, "updated", result);
    out.key("deleted").beginArray();
    if (auto ids = wire::array(result, "deleted")) {
      for (auto id : *ids) out.string(wire::bytes(id).value_or(""));
    }
    out.endArray();
    text(out, "anchor", wire::bytes(result, "anchor").value_or(""));
    out.field("moreComing", wire::boolean(result, "moreComing").value_or(false));
  } else if (command == "anchor") {
    auto anchor = wire::bytes(result, "anchor");
    out.key("anchor");
    anchor ? out.string(decodeUtf8Lossy(*anchor)) : out.null();
  } else {
    if (auto file = wire::bytes(result, "file")) out.field("file", *file);
    renderItemField(out, result);
    if (command == "create" || command == "modify") {
      out.key("stillPending").integer(wire::integer(result, "stillPending").value_or(0));
      out.field("shouldFetchContent", wire::boolean(result, "shouldFetchContent").value_or(false));
    }
    if (command == "delete") out.field("ok", true);
    renderProgress(out, result);
  }
  return printed(std::move(out).finish(), false);
}

}  // namespace orvik::fpctl
