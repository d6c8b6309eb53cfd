// The core's enumerators as objects of the platform's enumerator protocol,
// with the platform's observers and completion handed to the core as its
// observers and callback. Objective-C++ only.
#pragma once

#include <FileProvider/FileProvider.h>

#include <memory>

#include "platform/enumeration.h"

NS_ASSUME_NONNULL_BEGIN

namespace orvik::apple {

// An object of NSFileProviderEnumerator that forwards each of its four
// operations to enumerator: pages and sync anchors cross as their bytes
// (the platform's two initial pages as the core's names of them), items as
// objects of the item protocol, errors as NSError.
id<NSFileProviderEnumerator> platformEnumerator(std::shared_ptr<FileProviderEnumerator> enumerator);

}  // namespace orvik::apple

NS_ASSUME_NONNULL_END
