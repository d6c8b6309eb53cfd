// The core's plain values as Foundation's objects and back: texts as
// NSString, bytes as NSData, paths as file URLs, points in time as NSDate.
// Objective-C++ only; every bridge uses these and nothing else to convert.
#pragma once

#include <Foundation/Foundation.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date.h"

NS_ASSUME_NONNULL_BEGIN

namespace orvik::apple {

// The core's texts are UTF-8 (its JSON reader accepts nothing else). A text
// that is not becomes the empty string rather than nil, which the platform's
// non-optional properties and parameters would not accept.
NSString* platformString(std::string_view text);
// The UTF-8 bytes of a string; the empty string for nil.
std::string coreString(NSString* _Nullable string);
NSArray<NSString*>* platformStrings(const std::vector<std::string>& texts);

// Bytes, any values, both ways; nil gives no bytes.
NSData* platformData(std::string_view bytes);
std::string coreBytes(NSData* _Nullable data);

// A file URL of an absolute path, and the path of a file URL (nothing for nil
// or a URL without a path).
NSURL* platformFileURL(std::string_view path, bool isDirectory = false);
std::optional<std::string> corePath(NSURL* _Nullable url);

// Dates; nothing for nil or a date beyond what the core's dates hold.
NSDate* platformDate(Date date);
std::optional<Date> coreDate(NSDate* _Nullable date);

}  // namespace orvik::apple

NS_ASSUME_NONNULL_END
