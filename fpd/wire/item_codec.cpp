/*
 * Turns items into JSON objects and back by asking an item each optional query and writing no key
 * for one it leaves unanswered, so that a key's absence is what carries "no answer" across. The
 * list functions go through the single-item ones, which leave versions to writeVersion and
 * readVersion. Reading raises no errors: what cannot be read comes back as null, as nothing, or as
 * a shorter list.
 */
#include "fpd/wire/item_codec.h"

namespace orvik::wire {

void writeVersion(Writer& writer, const FileProviderItemVersion& version) {
  writer.beginObject().field("content", version.contentVersion).field("metadata", version.metadataVersion).endObject();
}

void writeItem(Writer& writer, const FileProviderItem& item) {
  writer.beginObject();
  writer.field("id", item.itemIdentifier()).field("parent", item.parentItemIdentifier()).field("filename",
                                                                                                 item.filename());
  if (auto type = item.contentType()) writer.field("contentType", type->identifier);
  if (auto caps = item.capabilities()) writer.key("capabilities").integer(static_cast<std::int64_t>(*caps));
  if (auto version = item.itemVersion()) {
    writer.key("version");
    writeVersion(writer, *version);
  }
  // A size of 0 is still an answer and is written as 0; only an unanswered query leaves the key
  // out.
  if (auto size = item.documentSize()) writer.key("size").integer(*size);
  // The raw tick count goes out and readItem takes it as microseconds, so both sides rely on Date
  // ticking in microseconds.
  if (auto date = item.contentModificationDate()) writer.key("date").integer(date->time_since_epoch().count());
  if (auto policy = item.contentPolicy()) writer.key("policy").integer(static_cast<std::int64_t>(*policy));
  writer.endObject();
}

void writeItems(Writer& writer, const FileProviderItemList& items) {
  writer.beginArray();
  for (const auto& item : items) {
    if (item) writeItem(writer, *item);
  }
  writer.endArray();
}

std::optional<FileProviderItemVersion> readVersion(simdjson::dom::element value) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  auto content = bytes(object, "content");
  auto metadata = bytes(object, "metadata");
  // Half a version is no version: both byte strings must be there, though either may be empty.
  if (!content || !metadata) return std::nullopt;
  return FileProviderItemVersion{std::move(*content), std::move(*metadata)};
}

std::shared_ptr<const WireItem> readItem(simdjson::dom::element value) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return nullptr;
  auto identifier = bytes(object, "id");
  auto parent = bytes(object, "parent");
  auto name = bytes(object, "filename");
  if (!identifier || !parent || !name) return nullptr;
  auto item = std::make_shared<WireItem>();
  item->identifier = std::move(*identifier);
  item->parent = std::move(*parent);
  item->name = std::move(*name);
  if (auto type = bytes(object, "contentType")) item->type = UTType{std::move(*type)};
  if (auto caps = integer(object, "capabilities")) item->caps = static_cast<FileProviderItemCapabilities>(*caps);
  simdjson::dom::element version;
  // A malformed version costs the item only its version, not the whole item.
  if (object["version"].get(version) == simdjson::SUCCESS) item->version = readVersion(version);
  item->size = integer(object, "size");
  if (auto date = integer(object, "date")) item->date = Date(std::chrono::microseconds(*date));
  if (auto policy = integer(object, "policy")) item->policy = static_cast<FileProviderContentPolicy>(*policy);
  return item;
}

FileProviderItemList readItems(simdjson::dom::object object, std::string_view key) {
  FileProviderItemList items;
  if (auto list = array(object, key)) {
    // An entry that readItem rejects is skipped and the rest keep their order: of three entries
    // whose second lacks "filename", two items come back.
    for (auto value : *list) {
      if (auto item = readItem(value)) items.push_back(std::move(item));
    }
  }
  return items;
}

}  // namespace orvik::wire
