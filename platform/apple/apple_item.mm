#include "platform/apple/apple_item.h"

#include <Foundation/Foundation.h>
#include <UniformTypeIdentifiers/UniformTypeIdentifiers.h>

#include "platform/apple/file_provider_values.h"
#include "platform/apple/foundation_values.h"

// The core keeps capabilities, fields and content policies in the platform's
// own values, so they cross as they are; these say that they are the same.
static_assert(orvik::NSFileProviderItemCapabilitiesAllowsReading == ::NSFileProviderItemCapabilitiesAllowsReading);
static_assert(orvik::NSFileProviderItemCapabilitiesAllowsContentEnumerating ==
              ::NSFileProviderItemCapabilitiesAllowsContentEnumerating);
static_assert(orvik::NSFileProviderItemCapabilitiesAllowsWriting == ::NSFileProviderItemCapabilitiesAllowsWriting);
static_assert(orvik::NSFileProviderItemCapabilitiesAllowsAddingSubItems ==
              ::NSFileProviderItemCapabilitiesAllowsAddingSubItems);
static_assert(orvik::NSFileProviderItemCapabilitiesAllowsReparenting ==
              ::NSFileProviderItemCapabilitiesAllowsReparenting);
static_assert(orvik::NSFileProviderItemCapabilitiesAllowsRenaming == ::NSFileProviderItemCapabilitiesAllowsRenaming);
static_assert(orvik::NSFileProviderItemCapabilitiesAllowsTrashing == ::NSFileProviderItemCapabilitiesAllowsTrashing);
static_assert(orvik::NSFileProviderItemCapabilitiesAllowsDeleting == ::NSFileProviderItemCapabilitiesAllowsDeleting);
// Evicting is deprecated since macOS 13.0 (content policies replace it), and
// the extension is built for macOS 14.0, so its bit is compared by value.
static_assert(orvik::NSFileProviderItemCapabilitiesAllowsEvicting == 1u << 6);
static_assert(orvik::NSFileProviderItemCapabilitiesAllowsExcludingFromSync ==
              ::NSFileProviderItemCapabilitiesAllowsExcludingFromSync);
static_assert(orvik::NSFileProviderItemContents == ::NSFileProviderItemContents);
static_assert(orvik::NSFileProviderItemFilename == ::NSFileProviderItemFilename);
static_assert(orvik::NSFileProviderItemParentItemIdentifier == ::NSFileProviderItemParentItemIdentifier);
static_assert(orvik::NSFileProviderItemLastUsedDate == ::NSFileProviderItemLastUsedDate);
static_assert(orvik::NSFileProviderItemTagData == ::NSFileProviderItemTagData);
static_assert(orvik::NSFileProviderItemFavoriteRank == ::NSFileProviderItemFavoriteRank);
static_assert(orvik::NSFileProviderItemCreationDate == ::NSFileProviderItemCreationDate);
static_assert(orvik::NSFileProviderItemContentModificationDate == ::NSFileProviderItemContentModificationDate);
static_assert(orvik::NSFileProviderItemFileSystemFlags == ::NSFileProviderItemFileSystemFlags);
static_assert(orvik::NSFileProviderItemExtendedAttributes == ::NSFileProviderItemExtendedAttributes);
static_assert(orvik::NSFileProviderItemTypeAndCreator == ::NSFileProviderItemTypeAndCreator);
static_assert(static_cast<NSInteger>(orvik::FileProviderContentPolicy::inherited) ==
              NSFileProviderContentPolicyInherited);
static_assert(static_cast<NSInteger>(orvik::FileProviderContentPolicy::downloadLazily) ==
              NSFileProviderContentPolicyDownloadLazily);
static_assert(static_cast<NSInteger>(orvik::FileProviderContentPolicy::downloadLazilyAndEvictOnRemoteUpdate) ==
              NSFileProviderContentPolicyDownloadLazilyAndEvictOnRemoteUpdate);
static_assert(static_cast<NSInteger>(orvik::FileProviderContentPolicy::downloadEagerlyAndKeepDownloaded) ==
              NSFileProviderContentPolicyDownloadEagerlyAndKeepDownloaded);

namespace {

// The platform's type of a core type (the two the core names are the
// platform's constants), and the core's of a platform type.
UTType* platformType(const orvik::UTType& type) {
  if (type == orvik::UTType::folder()) return UTTypeFolder;
  if (type == orvik::UTType::data()) return UTTypeData;
  // Every other type the core holds came from the platform by its identifier.
  UTType* found = [UTType typeWithIdentifier:orvik::apple::platformString(type.identifier)];
  return found != nil ? found : UTTypeData;
}

}  // namespace

// A core item, as the platform queries it.
@interface OrvikFileProviderItem : NSObject <NSFileProviderItem>
- (instancetype)initWithItem:(orvik::FileProviderItemRef)item NS_DESIGNATED_INITIALIZER;
- (instancetype)init NS_UNAVAILABLE;
// The protocol's optional properties that this class answers, declared here
// as the getters they are, so that a getter under a misspelt name is an
// error (a property declared here would be synthesized instead).
- (UTType*)contentType;
- (NSFileProviderItemCapabilities)capabilities;
- (NSFileProviderItemVersion*)itemVersion;
- (nullable NSNumber*)documentSize;
- (nullable NSDate*)contentModificationDate;
- (NSFileProviderContentPolicy)contentPolicy;
@end

@implementation OrvikFileProviderItem {
  orvik::FileProviderItemRef _item;
}

- (instancetype)initWithItem:(orvik::FileProviderItemRef)item {
  self = [super init];
  if (self != nil) _item = std::move(item);
  return self;
}

// The optional queries the core's item does not answer are not answered here
// either, so that the platform applies its own defaults for them.
- (BOOL)respondsToSelector:(SEL)selector {
  if (selector == @selector(contentType)) return _item->contentType().has_value();
  if (selector == @selector(capabilities)) return _item->capabilities().has_value();
  if (selector == @selector(itemVersion)) return _item->itemVersion().has_value();
  if (selector == @selector(contentPolicy)) return _item->contentPolicy().has_value();
  return [super respondsToSelector:selector];
}

- (NSFileProviderItemIdentifier)itemIdentifier {
  return orvik::apple::platformIdentifier(_item->itemIdentifier());
}

- (NSFileProviderItemIdentifier)parentItemIdentifier {
  return orvik::apple::platformIdentifier(_item->parentItemIdentifier());
}

- (NSString*)filename {
  return orvik::apple::platformString(_item->filename());
}

// The values below stand in only for a platform that asks although
// respondsToSelector: said no.
- (UTType*)contentType {
  return platformType(_item->contentType().value_or(orvik::UTType::data()));
}

- (NSFileProviderItemCapabilities)capabilities {
  return static_cast<NSFileProviderItemCapabilities>(_item->capabilities().value_or(0));
}

- (NSFileProviderItemVersion*)itemVersion {
  return orvik::apple::platformVersion(_item->itemVersion().value_or(orvik::FileProviderItemVersion{}));
}

- (nullable NSNumber*)documentSize {
  auto size = _item->documentSize();
  if (!size) return nil;
  return [[NSNumber alloc] initWithLongLong:*size];
}

- (nullable NSDate*)contentModificationDate {
  auto date = _item->contentModificationDate();
  if (!date) return nil;
  return orvik::apple::platformDate(*date);
}

- (NSFileProviderContentPolicy)contentPolicy {
  return static_cast<NSFileProviderContentPolicy>(
      _item->contentPolicy().value_or(orvik::FileProviderContentPolicy::inherited));
}

@end

namespace orvik::apple {
namespace {

// A platform item as the core's: each query asked of the object when made.
class PlatformItem final : public FileProviderItem {
 public:
  explicit PlatformItem(id<NSFileProviderItem> item) : item_(item) {}

  [[nodiscard]] ItemIdentifier itemIdentifier() const override { return coreIdentifier(item_.itemIdentifier); }
  [[nodiscard]] ItemIdentifier parentItemIdentifier() const override {
    return coreIdentifier(item_.parentItemIdentifier);
  }
  [[nodiscard]] std::string filename() const override { return coreString(item_.filename); }

  [[nodiscard]] std::optional<orvik::UTType> contentType() const override {
    if (![item_ respondsToSelector:@selector(contentType)]) return std::nullopt;
    ::UTType* type = item_.contentType;
    if (type == nil) return std::nullopt;
    return orvik::UTType{coreString(type.identifier)};
  }
  [[nodiscard]] std::optional<FileProviderItemCapabilities> capabilities() const override {
    if (![item_ respondsToSelector:@selector(capabilities)]) return std::nullopt;
    return static_cast<FileProviderItemCapabilities>(item_.capabilities);
  }
  [[nodiscard]] std::optional<FileProviderItemVersion> itemVersion() const override {
    if (![item_ respondsToSelector:@selector(itemVersion)]) return std::nullopt;
    NSFileProviderItemVersion* version = item_.itemVersion;
    if (version == nil) return std::nullopt;
    return coreVersion(version);
  }
  [[nodiscard]] std::optional<std::int64_t> documentSize() const override {
    if (![item_ respondsToSelector:@selector(documentSize)]) return std::nullopt;
    NSNumber* size = item_.documentSize;
    if (size == nil) return std::nullopt;
    return static_cast<std::int64_t>(size.longLongValue);
  }
  [[nodiscard]] std::optional<Date> contentModificationDate() const override {
    if (![item_ respondsToSelector:@selector(contentModificationDate)]) return std::nullopt;
    return coreDate(item_.contentModificationDate);
  }
  [[nodiscard]] std::optional<FileProviderContentPolicy> contentPolicy() const override {
    if (![item_ respondsToSelector:@selector(contentPolicy)]) return std::nullopt;
    return static_cast<FileProviderContentPolicy>(item_.contentPolicy);
  }

 private:
  id<NSFileProviderItem> item_;
};

}  // namespace

id<NSFileProviderItem> _Nullable platformItem(const FileProviderItemRef& item) {
  if (!item) return nil;
  return [[OrvikFileProviderItem alloc] initWithItem:item];
}

NSArray<id<NSFileProviderItem>>* platformItems(const FileProviderItemList& items) {
  NSMutableArray<id<NSFileProviderItem>>* list = [NSMutableArray arrayWithCapacity:items.size()];
  for (const auto& item : items) {
    if (id<NSFileProviderItem> platform = platformItem(item)) [list addObject:platform];
  }
  return list;
}

FileProviderItemRef coreItem(id<NSFileProviderItem> item) { return std::make_shared<const PlatformItem>(item); }

}  // namespace orvik::apple
