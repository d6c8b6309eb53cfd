#include "extension/item/item.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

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

// Whether key, of size N, is name (of the same size): two loads of four
// bytes that overlap for sizes 5 to 8, one load below that, and no call.
template <std::size_t N>
bool isKey(std::string_view key, std::string_view name) {
  static_assert(N >= 2 && N <= 8);
  constexpr std::size_t kPiece = N >= 4 ? 4 : 2;
  using Piece = std::conditional_t<kPiece == 4, std::uint32_t, std::uint16_t>;
  Piece keyFirst, keyLast, nameFirst, nameLast;
  std::memcpy(&keyFirst, key.data(), kPiece);
  std::memcpy(&keyLast, key.data() + N - kPiece, kPiece);
  std::memcpy(&nameFirst, name.data(), kPiece);
  std::memcpy(&nameLast, name.data() + N - kPiece, kPiece);
  return ((keyFirst ^ nameFirst) | (keyLast ^ nameLast)) == 0;
}

unsigned keyBit(std::string_view key) {
  // The record's keys, told apart by length first: one pass over the record
  // instead of a lookup (a scan of every key) per field.
  static_assert(protocol::kId.size() == 2 && protocol::kName.size() == 4 && protocol::kSize.size() == 4 &&
                protocol::kMtime.size() == 5 && protocol::kParent.size() == 6 && protocol::kFolder.size() == 6 &&
                protocol::kPolicy.size() == 6 && protocol::kVersion.size() == 7);
  switch (key.size()) {
    case 2: return isKey<2>(key, protocol::kId) ? kIdBit : 0;
    case 4:
      if (isKey<4>(key, protocol::kName)) return kNameBit;
      if (isKey<4>(key, protocol::kSize)) return kSizeBit;
      return 0;
    case 5: return isKey<5>(key, protocol::kMtime) ? kMtimeBit : 0;
    case 6:
      if (isKey<6>(key, protocol::kParent)) return kParentBit;
      if (isKey<6>(key, protocol::kFolder)) return kFolderBit;
      if (isKey<6>(key, protocol::kPolicy)) return kPolicyBit;
      return 0;
    case 7: return isKey<7>(key, protocol::kVersion) ? kVersionBit : 0;
    default: return 0;
  }
}

std::optional<Date> readDate(std::string_view text) {
  // Both forms the host may write: with a fraction of the seconds, and
  // without. The reader takes exactly one of them per call, and the
  // character after the seconds tells which one can apply: a fraction
  // starts there with '.', which the form without one never has there.
  // So each date is read once, whichever form it has.
  constexpr std::size_t kAfterSeconds = 19;  // "YYYY-MM-DDTHH:MM:SS"
  return dateFromInternetDateTime(text, text.size() > kAfterSeconds && text[kAfterSeconds] == '.');
}

}  // namespace

namespace {

// JSON numbers become a signed 64-bit integer as follows. An integer is taken
// as it is; one beyond the signed range (simdjson keeps those up to 2^64 - 1
// as unsigned) becomes the largest signed value, and one beyond that is read
// as a double by the decoder and follows the rule for doubles. A double is
// cut toward zero, as the platform's longLongValue does, and clamped to the
// signed range where the platform's conversion would be undefined; NaN, which
// JSON cannot carry but a double can hold, gives 0. Booleans are not numbers
// here (the platform's JSON reader would give 1 and 0): a "size" of true is
// a size of another type and takes the default.
//
// numberAsInt64's work, with a plain bool for the answer: GCC returns a
// std::optional<std::int64_t> through the stack in a way that makes the
// caller's load wait for the callee's store, which every record would pay.
inline bool readInt64(simdjson::dom::element value, std::int64_t& out) {
  using Limits = std::numeric_limits<std::int64_t>;
  switch (value.type()) {
    case simdjson::dom::element_type::INT64: out = value.get_int64().value_unsafe(); return true;
    case simdjson::dom::element_type::UINT64: {
      std::uint64_t number = value.get_uint64().value_unsafe();
      out = number > static_cast<std::uint64_t>(Limits::max()) ? Limits::max() : static_cast<std::int64_t>(number);
      return true;
    }
    case simdjson::dom::element_type::DOUBLE: {
      double number = value.get_double().value_unsafe();
      // 2^63 is exactly representable; every double below it and at least
      // -2^63 truncates to a value that fits.
      constexpr double kTwoTo63 = 9223372036854775808.0;
      if (std::isnan(number)) {
        out = 0;
      } else if (number >= kTwoTo63) {
        out = Limits::max();
      } else if (number < -kTwoTo63) {
        out = Limits::min();
      } else {
        out = static_cast<std::int64_t>(number);
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace

std::optional<std::int64_t> numberAsInt64(simdjson::dom::element value) {
  std::int64_t number = 0;
  if (!readInt64(value, number)) return std::nullopt;
  return number;
}

struct Item::Fields {
  std::string_view id, parent, name, version, policy, mtime;
  bool hasPolicy = false;
  bool folder = false;
  std::int64_t size = 0;
};

namespace {

// The fields of record; false when the record is rejected.
bool readFields(simdjson::dom::object record, Item::Fields& out) {
  unsigned seen = 0;
  for (auto field : record) {
    unsigned bit = keyBit(field.key);
    if (bit == 0 || (seen & bit) != 0) continue;
    seen |= bit;
    simdjson::dom::element value = field.value;
    switch (bit) {
      case kIdBit:
        if (value.get_string().get(out.id)) return false;
        break;
      case kNameBit:
        if (value.get_string().get(out.name)) return false;
        break;
      case kParentBit:
        if (value.get_string().get(out.parent)) out.parent = {};
        break;
      case kFolderBit:
        if (value.get_bool().get(out.folder)) out.folder = false;
        break;
      case kSizeBit:
        if (!readInt64(value, out.size)) out.size = 0;
        break;
      case kMtimeBit:
        if (value.get_string().get(out.mtime)) out.mtime = {};
        break;
      case kVersionBit:
        if (value.get_string().get(out.version)) out.version = {};
        break;
      case kPolicyBit:
        out.hasPolicy = !value.get_string().get(out.policy);
        break;
      default: break;
    }
  }
  return (seen & (kIdBit | kNameBit)) == (kIdBit | kNameBit);
}

// Gives allocate_shared one block for the item and its texts: it allocates
// `extra` bytes more than asked and says where they start. The shared
// owner's block is all of it, so freeing the item frees the texts.
struct TrailingRoom {
  std::size_t extra = 0;
  char* start = nullptr;
};

template <class T>
class TrailingAllocator {
 public:
  using Room = TrailingRoom;
  using value_type = T;

  explicit TrailingAllocator(Room* room) : room_(room) {}
  template <class U>
  TrailingAllocator(const TrailingAllocator<U>& other) : room_(other.room()) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    std::size_t size = n * sizeof(T);
    auto* block = static_cast<char*>(::operator new(size + room_->extra));
    room_->start = block + size;
    return reinterpret_cast<T*>(block);
  }
  // The size is not needed: the block came from the unsized operator new.
  void deallocate(T* pointer, std::size_t) { ::operator delete(pointer); }

  [[nodiscard]] Room* room() const { return room_; }
  template <class U>
  bool operator==(const TrailingAllocator<U>& other) const {
    return room_ == other.room();
  }

 private:
  // Only read while allocate_shared runs; copies kept in the shared owner's
  // block never touch it again.
  Room* room_;
};

}  // namespace

Item::Item(Key, const Fields& fields, char* const* texts)
    : texts_(*texts), size_(fields.size), folder_(fields.folder), hasPolicy_(fields.hasPolicy) {
  char* out = *texts;
  auto append = [&](std::string_view piece) {
    if (!piece.empty()) std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
    return static_cast<std::uint32_t>(out - *texts);
  };
  idEnd_ = append(fields.id);
  parentEnd_ = append(fields.parent);
  nameEnd_ = append(fields.name);
  versionEnd_ = append(fields.version);
  policyEnd_ = append(fields.policy);
  if (!fields.mtime.empty()) {
    if (auto date = readDate(fields.mtime)) {
      hasMtime_ = true;
      mtime_ = date->time_since_epoch().count();
    }
  }
}

std::shared_ptr<const Item> Item::makeAlone(const Fields& fields) {
  using Allocator = TrailingAllocator<Item>;
  Allocator::Room room{fields.id.size() + fields.parent.size() + fields.name.size() + fields.version.size() +
                       fields.policy.size()};
  // The item is made once its block is there, so room.start is set by then.
  return std::allocate_shared<Item>(Allocator(&room), Key{}, fields, &room.start);
}

std::shared_ptr<const Item> Item::make(std::optional<simdjson::dom::element> record) {
  simdjson::dom::object object;
  if (!record || record->get_object().get(object)) return nullptr;
  Fields fields;
  if (!readFields(object, fields)) return nullptr;
  return makeAlone(fields);
}

FileProviderItemList Item::makeAll(simdjson::dom::array records) {
  FileProviderItemList items;
  items.reserve(records.size());
  ItemMaker maker;
  for (simdjson::dom::element record : records) {
    if (auto item = maker.make(record)) items.push_back(std::move(item));
  }
  return items;
}

constexpr std::size_t Item::footprint(std::size_t textBytes) {
  return (sizeof(Item) + textBytes + alignof(Item) - 1) / alignof(Item) * alignof(Item);
}

// The room of count items, the first at start and each of the others its
// footprint after the one before. Its shared owner, whose count every item's
// shared pointer shares, destroys them once the last of those is gone.
struct Item::Block {
  explicit Block(char* const* room) : start(*room) {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    char* at = start;
    for (std::size_t i = 0; i < count; ++i) {
      Item* item = std::launder(reinterpret_cast<Item*>(at));
      at += footprint(item->policyEnd_);
      item->~Item();
    }
  }

  char* start;
  std::size_t count = 0;
};

std::shared_ptr<const Item> ItemMaker::make(simdjson::dom::element record) {
  simdjson::dom::object object;
  if (record.get_object().get(object)) return nullptr;
  Item::Fields fields;
  if (!readFields(object, fields)) return nullptr;
  const std::size_t textBytes =
      fields.id.size() + fields.parent.size() + fields.name.size() + fields.version.size() + fields.policy.size();
  const std::size_t footprint = Item::footprint(textBytes);
  // An item that would take much of a block gets its own, so that it
  // neither leaves most of one unused nor keeps one alive with others.
  if (footprint > kBlockBytes / 4) return Item::makeAlone(fields);
  if (static_cast<std::size_t>(end_ - next_) < footprint) {
    // The room starts right after the shared owner's block, whose size is a
    // multiple of its alignment, at least that of the Block in it; each
    // footprint keeps the next item as aligned.
    static_assert(alignof(Item) <= alignof(Item::Block));
    TrailingRoom room{kBlockBytes};
    block_ = std::allocate_shared<Item::Block>(TrailingAllocator<Item::Block>(&room), &room.start);
    next_ = block_->start;
    end_ = next_ + kBlockBytes;
  }
  char* texts = next_ + sizeof(Item);
  Item* item = ::new (static_cast<void*>(next_)) Item(Item::Key{}, fields, &texts);
  next_ += footprint;
  ++block_->count;
  return std::shared_ptr<const Item>(block_, item);
}

void ItemMaker::finish() {
  block_.reset();
  next_ = end_ = nullptr;
}

void ItemReader::element(simdjson::dom::element value) {
  if (auto item = maker_.make(value)) items_.push_back(std::move(item));
}

FileProviderItemList ItemReader::take() {
  maker_.finish();
  return std::move(items_);
}

ItemIdentifier Item::identifier(std::string_view hostId) {
  if (hostId.empty()) return ItemIdentifier(NSFileProviderRootContainerItemIdentifier);
  return ItemIdentifier(hostId);
}

std::string Item::id(std::string_view identifier) {
  if (identifier == NSFileProviderRootContainerItemIdentifier) return {};
  return std::string(identifier);
}

ItemIdentifier Item::itemIdentifier() const { return identifier(id()); }

ItemIdentifier Item::parentItemIdentifier() const {
  // The root is its own parent.
  if (id().empty()) return identifier("");
  return identifier(parent());
}

std::string Item::filename() const { return std::string(name()); }

std::optional<UTType> Item::contentType() const {
  if (folder_) return UTType::folder();
  return typeForFilenameExtension(pathExtension(name()), UTType::data()).value_or(UTType::data());
}

std::optional<FileProviderItemCapabilities> Item::capabilities() const { return kCapabilities; }

std::optional<FileProviderItemVersion> Item::itemVersion() const {
  // The metadata version changes with a move or a rename as well as with the
  // contents. The fields are joined as they are: the platform only compares
  // versions for equality, so an ambiguous join costs at most one refresh.
  std::string_view content = version();
  ByteString metadata;
  metadata.reserve(content.size() + parent().size() + name().size() + 2);
  metadata.append(content).append("|").append(parent()).append("|").append(name());
  return FileProviderItemVersion{ByteString(content), std::move(metadata)};
}

std::optional<std::int64_t> Item::documentSize() const {
  if (folder_) return std::nullopt;
  return size_;
}

std::optional<Date> Item::contentModificationDate() const { return mtime(); }

std::optional<FileProviderContentPolicy> Item::contentPolicy() const {
  // Only the root says how the domain downloads; everything else inherits.
  if (!id().empty()) return FileProviderContentPolicy::inherited;
  if (policy() == "lazy") return FileProviderContentPolicy::downloadLazily;
  return FileProviderContentPolicy::downloadEagerlyAndKeepDownloaded;
}

}  // namespace orvik
