#include "platform/apple/apple_enumeration.h"

#include <Foundation/Foundation.h>

#include "platform/apple/apple_error.h"
#include "platform/apple/apple_item.h"
#include "platform/apple/file_provider_values.h"
#include "platform/apple/foundation_values.h"

namespace orvik::apple {
namespace {

// The platform's observer of one page, as the core's.
class PlatformEnumerationObserver final : public FileProviderEnumerationObserver {
 public:
  explicit PlatformEnumerationObserver(id<NSFileProviderEnumerationObserver> observer) : observer_(observer) {}

  void didEnumerateItems(FileProviderItemList items) override { [observer_ didEnumerateItems:platformItems(items)]; }
  void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) override {
    [observer_ finishEnumeratingUpToPage:nextPage ? platformPage(*nextPage) : nil];
  }
  void finishEnumeratingWithError(Error error) override {
    [observer_ finishEnumeratingWithError:platformError(error)];
  }

 private:
  id<NSFileProviderEnumerationObserver> observer_;
};

// The platform's observer of changes, as the core's.
class PlatformChangeObserver final : public FileProviderChangeObserver {
 public:
  explicit PlatformChangeObserver(id<NSFileProviderChangeObserver> observer) : observer_(observer) {}

  void didUpdateItems(FileProviderItemList items) override { [observer_ didUpdateItems:platformItems(items)]; }
  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
    NSMutableArray<NSFileProviderItemIdentifier>* deleted = [NSMutableArray arrayWithCapacity:identifiers.size()];
    for (const auto& identifier : identifiers) [deleted addObject:platformIdentifier(identifier)];
    [observer_ didDeleteItemsWithIdentifiers:deleted];
  }
  void finishEnumeratingChangesUpToSyncAnchor(FileProviderSyncAnchor anchor, bool moreComing) override {
    [observer_ finishEnumeratingChangesUpToSyncAnchor:platformData(anchor) moreComing:moreComing ? YES : NO];
  }
  void finishEnumeratingWithError(Error error) override {
    [observer_ finishEnumeratingWithError:platformError(error)];
  }

 private:
  id<NSFileProviderChangeObserver> observer_;
};

}  // namespace
}  // namespace orvik::apple

// A core enumerator, as the platform calls it.
@interface OrvikFileProviderEnumerator : NSObject <NSFileProviderEnumerator>
- (instancetype)initWithEnumerator:(std::shared_ptr<orvik::FileProviderEnumerator>)enumerator
    NS_DESIGNATED_INITIALIZER;
- (instancetype)init NS_UNAVAILABLE;
// The protocol's optional methods that this class implements, declared here
// as well, so that an implementation under a misspelt selector is an error.
- (void)enumerateChangesForObserver:(id<NSFileProviderChangeObserver>)observer
                     fromSyncAnchor:(NSFileProviderSyncAnchor)syncAnchor;
- (void)currentSyncAnchorWithCompletionHandler:(void (^)(_Nullable NSFileProviderSyncAnchor currentAnchor))
                                                   completionHandler;
@end

@implementation OrvikFileProviderEnumerator {
  std::shared_ptr<orvik::FileProviderEnumerator> _enumerator;
}

- (instancetype)initWithEnumerator:(std::shared_ptr<orvik::FileProviderEnumerator>)enumerator {
  self = [super init];
  if (self != nil) _enumerator = std::move(enumerator);
  return self;
}

- (void)invalidate {
  _enumerator->invalidate();
}

- (void)enumerateItemsForObserver:(id<NSFileProviderEnumerationObserver>)observer
                   startingAtPage:(NSFileProviderPage)page {
  _enumerator->enumerateItems(std::make_shared<orvik::apple::PlatformEnumerationObserver>(observer),
                              orvik::apple::corePage(page));
}

- (void)enumerateChangesForObserver:(id<NSFileProviderChangeObserver>)observer
                     fromSyncAnchor:(NSFileProviderSyncAnchor)syncAnchor {
  _enumerator->enumerateChanges(std::make_shared<orvik::apple::PlatformChangeObserver>(observer),
                                orvik::apple::coreBytes(syncAnchor));
}

- (void)currentSyncAnchorWithCompletionHandler:(void (^)(_Nullable NSFileProviderSyncAnchor currentAnchor))
                                                   completionHandler {
  _enumerator->currentSyncAnchor([completionHandler](std::optional<orvik::FileProviderSyncAnchor> anchor) {
    completionHandler(anchor ? orvik::apple::platformData(*anchor) : nil);
  });
}

@end

namespace orvik::apple {

id<NSFileProviderEnumerator> platformEnumerator(std::shared_ptr<FileProviderEnumerator> enumerator) {
  return [[OrvikFileProviderEnumerator alloc] initWithEnumerator:std::move(enumerator)];
}

}  // namespace orvik::apple
