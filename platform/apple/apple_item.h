// The core's items as objects of the platform's item protocol, and the
// platform's items (templates of items to create, items with changed values)
// as the core's. Objective-C++ only.
#pragma once

#include <FileProvider/FileProvider.h>

#include "platform/item.h"

NS_ASSUME_NONNULL_BEGIN

namespace orvik::apple {

// An object of the platform's item protocol that answers exactly the queries
// the core's item answers, with its values; nil for no item.
id<NSFileProviderItem> _Nullable platformItem(const FileProviderItemRef& item);
NSArray<id<NSFileProviderItem>>* platformItems(const FileProviderItemList& items);

// The core's view of a platform item. Each query is asked of the platform's
// object when the core makes it; an optional query the object does not answer
// (respondsToSelector:) is not answered. The object is held, not copied.
FileProviderItemRef coreItem(id<NSFileProviderItem> item);

}  // namespace orvik::apple

NS_ASSUME_NONNULL_END
