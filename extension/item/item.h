// Item: one item record of the host, as the file-provider item the platform
// queries for its attributes; and the mapping between host ids and item
// identifiers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "platform/item.h"
#include "json/json.h"

namespace orvik {

// An item made from a host record. Immutable: any thread may read it, also
// concurrently. A newer record for the same id is a new Item.
//
// The record is a JSON object; "id" and "name" must be strings, every other
// key falls back to its default when it is missing, null or of another type:
//   "parent" string (""), "folder" boolean (false), "size" number (0),
//   "mtime" internet date-time string (no date), "version" string (""),
//   "policy" string (none).
class Item final : public FileProviderItem {
 public:
  // Every item can be read and written (or listed and added to), moved,
  // renamed and deleted; none can be trashed, evicted or excluded from sync.
  static constexpr FileProviderItemCapabilities kCapabilities =
      NSFileProviderItemCapabilitiesAllowsReading | NSFileProviderItemCapabilitiesAllowsWriting |
      NSFileProviderItemCapabilitiesAllowsReparenting | NSFileProviderItemCapabilitiesAllowsRenaming |
      NSFileProviderItemCapabilitiesAllowsDeleting;

  // The item of a record (an element of an answer's array, or an answer's
  // entry), or nothing when there is no record, it is not an object, or it
  // lacks a string "id" or a string "name". Never fails otherwise. The item
  // copies what it keeps, so it outlives the document of the record.
  [[nodiscard]] static std::shared_ptr<const Item> make(std::optional<simdjson::dom::element> record);

  // The items of the records in array, in their order; records that make()
  // rejects are left out without a word.
  [[nodiscard]] static FileProviderItemList makeAll(simdjson::dom::array records);

  // Host id to item identifier: the empty id is the root container.
  [[nodiscard]] static ItemIdentifier identifier(std::string_view hostId);
  // Item identifier to host id: the root container is the empty id; every
  // other identifier, the working set's and the trash's too, is its own id.
  [[nodiscard]] static std::string id(std::string_view identifier);

  // The record's fields. The texts stay valid as long as the item.
  [[nodiscard]] std::string_view id() const { return text(0, idEnd_); }
  [[nodiscard]] std::string_view parent() const { return text(idEnd_, parentEnd_); }
  [[nodiscard]] std::string_view name() const { return text(parentEnd_, nameEnd_); }
  [[nodiscard]] bool folder() const { return folder_; }
  [[nodiscard]] std::int64_t size() const { return size_; }
  [[nodiscard]] std::optional<Date> mtime() const {
    if (!hasMtime_) return std::nullopt;
    return Date(std::chrono::microseconds(mtime_));
  }
  [[nodiscard]] std::string_view version() const { return text(nameEnd_, versionEnd_); }
  [[nodiscard]] std::optional<std::string_view> policy() const {
    if (!hasPolicy_) return std::nullopt;
    return text(versionEnd_, policyEnd_);
  }

  // The platform's attribute queries. The item answers exactly these nine;
  // for every other attribute the platform's default applies.
  [[nodiscard]] ItemIdentifier itemIdentifier() const override;
  [[nodiscard]] ItemIdentifier parentItemIdentifier() const override;
  [[nodiscard]] std::string filename() const override;
  [[nodiscard]] std::optional<UTType> contentType() const override;
  [[nodiscard]] std::optional<FileProviderItemCapabilities> capabilities() const override;
  [[nodiscard]] std::optional<FileProviderItemVersion> itemVersion() const override;
  [[nodiscard]] std::optional<std::int64_t> documentSize() const override;
  [[nodiscard]] std::optional<Date> contentModificationDate() const override;
  [[nodiscard]] std::optional<FileProviderContentPolicy> contentPolicy() const override;

  // What make() read from a record, pointing into its document.
  struct Fields;
  // A block of memory holding several items (ItemMaker).
  struct Block;

 private:
  // Lets make() build items in place (allocate_shared needs a public
  // constructor) while nobody else can make an item without a record.
  struct Key {
    explicit Key() = default;
  };

 public:
  // *texts: room for the five texts of fields in the item's own block,
  // known only once the block is allocated, just before the item is made.
  Item(Key, const Fields& fields, char* const* texts);
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

 private:
  friend class ItemMaker;

  // The item of fields in a block of its own.
  [[nodiscard]] static std::shared_ptr<const Item> makeAlone(const Fields& fields);
  // The bytes an item with textBytes of texts takes in a Block, up to where
  // the next item may start.
  [[nodiscard]] static constexpr std::size_t footprint(std::size_t textBytes);

  [[nodiscard]] std::string_view text(std::uint32_t begin, std::uint32_t end) const {
    return std::string_view(texts_ + begin, end - begin);
  }

  // Pages of many thousand records make items by the hundred thousand, so an
  // item's five texts (id, parent, name, version, policy) are back to back
  // right behind these fields, where texts_ points, in the same allocation:
  // an item made alone is one block of its shared owner's count, the fields
  // and the texts; an ItemMaker's items are a few dozen to a block. The ends
  // fit 32 bits because a document that simdjson reads is below 4 GiB.
  const char* texts_;
  std::int64_t size_ = 0;
  std::int64_t mtime_ = 0;  // microseconds since the epoch, when hasMtime_
  std::uint32_t idEnd_ = 0;
  std::uint32_t parentEnd_ = 0;
  std::uint32_t nameEnd_ = 0;
  std::uint32_t versionEnd_ = 0;
  std::uint32_t policyEnd_ = 0;
  bool folder_ = false;
  bool hasMtime_ = false;
  bool hasPolicy_ = false;
};

// Makes the items of many records, each as Item::make would, several to one
// block of memory: an answer's items then cost one allocation and one release
// per block instead of one of each per item, which was most of what an item
// cost beyond reading its record. Each item shares the ownership of its block,
// so the block goes with the last of its items; blocks are small (a few KiB),
// so that an item kept long after the others keeps little more than itself.
// An item too large for a block gets one of its own. One thread at a time;
// the items it made may go to any thread.
class ItemMaker {
 public:
  ItemMaker() = default;
  ItemMaker(const ItemMaker&) = delete;
  ItemMaker& operator=(const ItemMaker&) = delete;

  // What Item::make(record) gives, made in the current block. The record
  // is taken as it is, not as an optional: GCC hands that to a call through
  // the stack in pieces and reads it back whole, which waits on the stores.
  [[nodiscard]] std::shared_ptr<const Item> make(simdjson::dom::element record);
  // Lets go of the block being filled: the items made so far own it alone,
  // and the next item starts a new one.
  void finish();

  // The room of a block for its items and their texts.
  static constexpr std::size_t kBlockBytes = 4096;

 private:
  std::shared_ptr<Item::Block> block_;
  char* next_ = nullptr;  // where the next item goes in block_
  char* end_ = nullptr;   // the end of block_'s room
};

// Makes the items of one array of records while an answer is read (see
// decodeJsonObject with a JsonArrayReader), so that a large listing never
// exists twice, as a document and as items.
class ItemReader final : public JsonArrayReader {
 public:
  // key: the answer's key of the records ("items", "updated").
  explicit ItemReader(std::string_view key) : JsonArrayReader(key) {}

  void element(simdjson::dom::element value) override;
  // The items read, in the records' order; rejected records are left out.
  [[nodiscard]] FileProviderItemList take();

 private:
  ItemMaker maker_;
  FileProviderItemList items_;
};

// A JSON number as a signed 64-bit integer, without undefined behaviour for
// any value; see item.cpp for the rules. Nothing for anything but a number.
[[nodiscard]] std::optional<std::int64_t> numberAsInt64(simdjson::dom::element value);

}  // namespace orvik
