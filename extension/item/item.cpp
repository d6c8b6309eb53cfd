#include "extension/item/item.h"

#include <cmath>
#include <limits>
#include <memory>

#include "platform/content_type.h"
#include "platform/date.h"
#include "protocol/ops.h"

namespace orvik {

namespace {

// Bits of the record's keys, to take only the first of duplicate keys, as
// the lenient accessors of the other answers do.
constexpr unsigned kIdBit = 1u << 0;
constexpr unsigned kNameBit = 1u << 1;
constexpr unsigned kParentBit = 1u << 2;
constexpr unsigned kFolderBit = 1u << 3;
constexpr unsigned kSizeBit = 1u << 4;
constexpr unsigned kMtimeBit = 1u << 5;
constexpr unsigned kVersionBit = 1u << 6;
constexpr unsigned kPolicyBit = 1u << 7;

unsigned keyBit(std::string_view key) {
  // The record's keys, told apart by length first: one pass over the record
  // instead of a lookup (a scan of every key) per field.
  switch (key.size()) {
    case 2: return key == protocol::kId ? kIdBit : 0;
    case 4:
      if (key == protocol::kName) return kNameBit;
      if (key == protocol::kSize) return kSizeBit;
      return 0;
    case 5: return key == protocol::kMtime ? kMtimeBit : 0;
    case 6:
      if (key == protocol::kParent) return kParentBit;
      if (key == protocol::kFolder) return kFolderBit;
      if (key == protocol::kPolicy) return kPolicyBit;
      return 0;
    case 7: return key == protocol::kVersion ? kVersionBit : 0;
    default: return 0;
  }
}

std::optional<Date> readDate(std::string_view text) {
  // Both forms the host may write: with a fraction of the seconds, and
  // without. The reader takes exactly one of them per call.
  if (auto date = dateFromInternetDateTime(text, true)) return date;
  return dateFromInternetDateTime(text, false);
}

}  // namespace

// JSON numbers become a signed 64-bit integer as follows. An integer is taken
// as it is; one beyond the signed range (simdjson keeps those up to 2^64 - 1
// as unsigned) becomes the largest signed value, and one beyond that is read
// as a double by the decoder and follows the rule for doubles. A double is
// cut toward zero, as the platform's longLongValue does, and clamped to the
// signed range where the platform's conversion would be undefined; NaN, which
// JSON cannot carry but a double can hold, gives 0. Booleans are not numbers
// here (the platform's JSON reader would give 1 and 0): a "size" of true is
// a size of another type and takes the default.
std::optional<std::int64_t> numberAsInt64(simdjson::dom::element value) {
  using Limits = std::numeric_limits<std::int64_t>;
  switch (value.type()) {
    case simdjson::dom::element_type::INT64: return value.get_int64().value_unsafe();
    case simdjson::dom::element_type::UINT64: {
      std::uint64_t number = value.get_uint64().value_unsafe();
      return number > static_cast<std::uint64_t>(Limits::max()) ? Limits::max() : static_cast<std::int64_t>(number);
    }
    case simdjson::dom::element_type::DOUBLE: {
      double number = value.get_double().value_unsafe();
      if (std::isnan(number)) return 0;
      // 2^63 is exactly representable; every double below it and at least
      // -2^63 truncates to a value that fits.
      constexpr double kTwoTo63 = 9223372036854775808.0;
      if (number >= kTwoTo63) return Limits::max();
      if (number < -kTwoTo63) return Limits::min();
      return static_cast<std::int64_t>(number);
    }
    default: return std::nullopt;
  }
}

bool Item::read(Item& item, simdjson::dom::object record) {
  unsigned seen = 0;
  std::string_view mtime;
  for (auto field : record) {
    unsigned bit = keyBit(field.key);
    if (bit == 0 || (seen & bit) != 0) continue;
    seen |= bit;
    simdjson::dom::element value = field.value;
    std::string_view text;
    switch (bit) {
      case kIdBit:
        if (value.get_string().get(text)) return false;
        item.id_.assign(text);
        break;
      case kNameBit:
        if (value.get_string().get(text)) return false;
        item.name_.assign(text);
        break;
      case kParentBit:
        if (!value.get_string().get(text)) item.parent_.assign(text);
        break;
      case kFolderBit: {
        bool flag = false;
        if (!value.get_bool().get(flag)) item.folder_ = flag;
        break;
      }
      case kSizeBit:
        item.size_ = numberAsInt64(value).value_or(0);
        break;
      case kMtimeBit:
        if (!value.get_string().get(text)) mtime = text;
        break;
      case kVersionBit:
        if (!value.get_string().get(text)) item.version_.assign(text);
        break;
      case kPolicyBit:
        if (!value.get_string().get(text)) item.policy_.emplace(text);
        break;
      default: break;
    }
  }
  if ((seen & (kIdBit | kNameBit)) != (kIdBit | kNameBit)) return false;
  if (!mtime.empty()) item.mtime_ = readDate(mtime);
  return true;
}

std::optional<Item> Item::make(std::optional<simdjson::dom::element> record) {
  simdjson::dom::object object;
  if (!record || record->get_object().get(object)) return std::nullopt;
  Item item{Key{}};
  if (!read(item, object)) return std::nullopt;
  return item;
}

FileProviderItemList Item::makeAll(simdjson::dom::array records) {
  FileProviderItemList items;
  items.reserve(records.size());
  std::shared_ptr<Item> next;
  for (simdjson::dom::element record : records) {
    simdjson::dom::object object;
    if (record.get_object().get(object)) continue;
    if (!next) next = std::make_shared<Item>(Key{});
    if (!read(*next, object)) {
      *next = Item{Key{}};  // reused for the next record
      continue;
    }
    items.push_back(std::move(next));
  }
  return items;
}

ItemIdentifier Item::identifier(std::string_view hostId) {
  if (hostId.empty()) return ItemIdentifier(NSFileProviderRootContainerItemIdentifier);
  return ItemIdentifier(hostId);
}

std::string Item::id(std::string_view identifier) {
  if (identifier == NSFileProviderRootContainerItemIdentifier) return {};
  return std::string(identifier);
}

ItemIdentifier Item::itemIdentifier() const { return identifier(id_); }

ItemIdentifier Item::parentItemIdentifier() const {
  // The root is its own parent.
  if (id_.empty()) return identifier("");
  return identifier(parent_);
}

std::string Item::filename() const { return name_; }

std::optional<UTType> Item::contentType() const {
  if (folder_) return UTType::folder();
  return typeForFilenameExtension(pathExtension(name_), UTType::data()).value_or(UTType::data());
}

std::optional<FileProviderItemCapabilities> Item::capabilities() const { return kCapabilities; }

std::optional<FileProviderItemVersion> Item::itemVersion() const {
  // The metadata version changes with a move or a rename as well as with the
  // contents. The fields are joined as they are: the platform only compares
  // versions for equality, so an ambiguous join costs at most one refresh.
  ByteString metadata;
  metadata.reserve(version_.size() + parent_.size() + name_.size() + 2);
  metadata.append(version_).append("|").append(parent_).append("|").append(name_);
  return FileProviderItemVersion{version_, std::move(metadata)};
}

std::optional<std::int64_t> Item::documentSize() const {
  if (folder_) return std::nullopt;
  return size_;
}

std::optional<Date> Item::contentModificationDate() const { return mtime_; }

std::optional<FileProviderContentPolicy> Item::contentPolicy() const {
  // Only the root says how the domain downloads; everything else inherits.
  if (!id_.empty()) return FileProviderContentPolicy::inherited;
  if (policy_ == "lazy") return FileProviderContentPolicy::downloadLazily;
  return FileProviderContentPolicy::downloadEagerlyAndKeepDownloaded;
}

}  // namespace orvik
