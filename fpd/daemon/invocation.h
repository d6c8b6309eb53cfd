// The extension operations that the service runs for an "invoke" request
// (fpctl): each one platform call, or two, of a domain's extension, and what
// the platform received, as the answer.
#pragma once

#include <functional>
#include <string>

#include <simdjson.h>

#include "fpd/daemon/extension_process.h"

namespace orvik::fpd {

// Writes a message to the client before its answer (the progress of a long
// call); whether it was written whole.
using Report = std::function<bool(const std::string&)>;

// Runs the operation that call (the request's "call": control_ops.h lists
// them) names on process, waits for it without a time limit, and gives the
// whole answer. With reportProgress, an operation that takes longer than a
// second reports its progress once a second until the client stops taking
// the reports.
[[nodiscard]] std::string invoke(ExtensionProcess& process, simdjson::dom::object call, bool reportProgress,
                                 const Report& report);

}  // namespace orvik::fpd
