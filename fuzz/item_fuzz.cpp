// Fuzz target: item records into Item. The input is read as the channel
// reads an answer; the object itself and every element of each array in it
// become items, one by one and as a whole array, and every attribute is
// checked against the record's keys as the lenient accessors read them.
#include <optional>
#include <string>
#include <string_view>

#include "extension/item/item.h"
#include "fuzz/fuzz_check.h"
#include "platform/item_identifier.h"
#include "json/json.h"
#include "protocol/ops.h"

namespace orvik::fuzz {
namespace {

void checkRecord(simdjson::dom::element record) {
  auto item = Item::make(record);
  simdjson::dom::object object;
  if (record.get_object().get(object)) {
    require(!item, "only an object is a record");
    return;
  }
  auto id = json::string(object, protocol::kId);
  auto name = json::string(object, protocol::kName);
  require((item != nullptr) == (id && name), "a record needs a string \"id\" and a string \"name\"");
  if (!item) return;

  std::string_view parent = json::string(object, protocol::kParent).value_or("");
  std::string_view version = json::string(object, protocol::kVersion).value_or("");
  bool folder = json::boolean(object, protocol::kFolder).value_or(false);
  require(item->id() == *id && item->name() == *name && item->parent() == parent, "the texts of the record");
  require(item->folder() == folder && item->version() == version, "folder and version");
  require(item->policy() == json::string(object, protocol::kPolicy), "the policy");
  if (auto size = json::value(object, protocol::kSize)) {
    require(item->size() == numberAsInt64(*size).value_or(0), "the size");
  } else {
    require(item->size() == 0, "no size is 0");
  }
  if (!json::string(object, protocol::kMtime)) require(!item->mtime(), "a date only from a string");

  require(item->itemIdentifier() == Item::identifier(*id), "the identifier");
  // A host id spelled like the root's reserved identifier cannot map back;
  // the host never uses one.
  if (*id != NSFileProviderRootContainerItemIdentifier) {
    require(Item::id(item->itemIdentifier()) == *id, "the identifier maps back to the id");
  }
  ItemIdentifier parentIdentifier = item->parentItemIdentifier();
  if (id->empty() || parent.empty()) {
    require(parentIdentifier == NSFileProviderRootContainerItemIdentifier, "the root holds it");
  } else {
    require(parentIdentifier == parent, "the parent's identifier");
  }
  require(item->filename() == *name, "the file name");
  auto type = item->contentType();
  require(type.has_value() && !type->identifier.empty(), "every item has a type");
  if (folder) require(*type == UTType::folder(), "a folder has the folder type");
  require(item->capabilities() == Item::kCapabilities, "the capabilities");
  auto versions = item->itemVersion();
  require(versions && versions->contentVersion == version, "the content version");
  require(versions->metadataVersion == std::string(version) + "|" + std::string(parent) + "|" + std::string(*name),
          "the metadata version");
  require(item->documentSize() == (folder ? std::nullopt : std::optional(item->size())), "the document size");
  require(item->contentModificationDate() == item->mtime(), "the modification date");
  auto policy = item->contentPolicy();
  require(policy.has_value(), "every item answers its policy");
  if (!id->empty()) {
    require(*policy == FileProviderContentPolicy::inherited, "items below the root inherit");
  } else {
    require(*policy == (item->policy() == "lazy" ? FileProviderContentPolicy::downloadLazily
                                                 : FileProviderContentPolicy::downloadEagerlyAndKeepDownloaded),
            "the root's policy");
  }
}

void checkArray(simdjson::dom::array records) {
  std::size_t accepted = 0;
  for (simdjson::dom::element record : records) {
    checkRecord(record);
    if (Item::make(record)) ++accepted;
  }
  FileProviderItemList items = Item::makeAll(records);
  require(items.size() == accepted, "makeAll keeps exactly the records make accepts");
  std::size_t at = 0;
  for (simdjson::dom::element record : records) {
    auto one = Item::make(record);
    if (!one) continue;
    const Item& kept = static_cast<const Item&>(*items[at++]);
    require(kept.id() == one->id() && kept.name() == one->name() && kept.parent() == one->parent() &&
                kept.version() == one->version() && kept.policy() == one->policy() &&
                kept.folder() == one->folder() && kept.size() == one->size() && kept.mtime() == one->mtime(),
            "makeAll makes the same items as make, in order");
  }
}

}  // namespace
}  // namespace orvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvik;
  auto document = decodeJsonObject(fuzz::bytesOf(data, size));
  if (!document) return 0;
  fuzz::checkRecord(document->root());
  for (auto field : document->object()) {
    simdjson::dom::array records;
    if (!field.value.get_array().get(records)) fuzz::checkArray(records);
  }
  (void)Item::make(std::nullopt);
  return 0;
}
