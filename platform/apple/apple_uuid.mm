// Random identifiers on macOS: NSUUID, whose text is the upper-case form
// uuid.h promises.
#include <Foundation/Foundation.h>

#include "platform/apple/foundation_values.h"
#include "platform/uuid.h"

namespace orvik {

std::string makeUuidString() { return apple::coreString([NSUUID UUID].UUIDString); }

}  // namespace orvik
