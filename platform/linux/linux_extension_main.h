// The Linux stand-in for the extension process's side of the platform: its
// entry, which serves the file-provider service's private channel
// (service_wire/extension_ops.h lists its calls), and the services such a
// process is given.
#pragma once

#include "platform/extension_main.h"

