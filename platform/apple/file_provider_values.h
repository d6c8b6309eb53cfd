// The core's file-provider values as the platform's objects and back: item
// identifiers with the reserved ones, domains, item versions, requests, and
// page cursors with the two initial pages. Objective-C++ only.
#pragma once

#include <FileProvider/FileProvider.h>

#include <optional>
#include <string>

#include "platform/enumeration.h"
#include "platform/file_provider_manager.h"
#include "platform/file_provider_request.h"
#include "platform/item.h"

NS_ASSUME_NONNULL_BEGIN

namespace orvik::apple {

// Item identifiers: the core's names of the reserved identifiers become the
// platform's constants and back, whatever the constants' values; every other
// identifier is its own string both ways.
NSFileProviderItemIdentifier platformIdentifier(const ItemIdentifier& identifier);
ItemIdentifier coreIdentifier(NSFileProviderItemIdentifier identifier);

// A new domain object of the same identifier and display name, and the
// values of a platform domain, its user setting included.
NSFileProviderDomain* platformDomain(const FileProviderDomain& domain);
FileProviderDomain coreDomain(NSFileProviderDomain* domain);

NSFileProviderItemVersion* platformVersion(const FileProviderItemVersion& version);
FileProviderItemVersion coreVersion(NSFileProviderItemVersion* version);

FileProviderRequest coreRequest(NSFileProviderRequest* request);

// Page cursors: the platform's two initial pages and the core's names of them
// map to each other; every other cursor is its own bytes.
NSFileProviderPage platformPage(const FileProviderPage& page);
FileProviderPage corePage(NSFileProviderPage page);

}  // namespace orvik::apple

NS_ASSUME_NONNULL_END
