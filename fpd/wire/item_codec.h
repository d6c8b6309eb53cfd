// Items and versions on the Linux file-provider service's channels: the form
// in which a FileProviderItem crosses from one process to another with every
// answer it gives, and the item that is rebuilt on the other side.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fpd/wire/message.h"
#include "platform/item.h"

namespace orvik::wire {

// An item rebuilt from a message: it answers exactly the optional queries
// that the original answered, with the same values. Immutable.
class WireItem final : public FileProviderItem {
 public:
  ItemIdentifier identifier;
  ItemIdentifier parent;
  std::string name;
  std::optional<UTType> type;
  std::optional<FileProviderItemCapabilities> caps;
  std::optional<FileProviderItemVersion> version;
  std::optional<std::int64_t> size;
  std::optional<Date> date;
  std::optional<FileProviderContentPolicy> policy;

  [[nodiscard]] ItemIdentifier itemIdentifier() const override { return identifier; }
  [[nodiscard]] ItemIdentifier parentItemIdentifier() const override { return parent; }
  [[nodiscard]] std::string filename() const override { return name; }
  [[nodiscard]] std::optional<UTType> contentType() const override { return type; }
  [[nodiscard]] std::optional<FileProviderItemCapabilities> capabilities() const override { return caps; }
  [[nodiscard]] std::optional<FileProviderItemVersion> itemVersion() const override { return version; }
  [[nodiscard]] std::optional<std::int64_t> documentSize() const override { return size; }
  [[nodiscard]] std::optional<Date> contentModificationDate() const override { return date; }
  [[nodiscard]] std::optional<FileProviderContentPolicy> contentPolicy() const override { return policy; }
};

// {"id", "parent", "filename", and when answered "contentType",
// "capabilities", "version": {"content", "metadata"}, "size", "date"
// (microseconds since the epoch), "policy"}.
void writeItem(Writer& writer, const FileProviderItem& item);
void writeVersion(Writer& writer, const FileProviderItemVersion& version);
void writeItems(Writer& writer, const FileProviderItemList& items);

// Nothing when the object lacks the three required entries.
std::shared_ptr<const WireItem> readItem(simdjson::dom::element value);
std::optional<FileProviderItemVersion> readVersion(simdjson::dom::element value);
FileProviderItemList readItems(simdjson::dom::object object, std::string_view key);

}  // namespace orvik::wire
