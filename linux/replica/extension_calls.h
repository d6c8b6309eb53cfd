// The blocking calls to an extension now live in platform/extension_calls.h;
// this name stays for the two files of the replica that still include it by
// it, until they are next changed.
#pragma once

#include "platform/extension_calls.h"
