#include "platform/apple/foundation_values.h"

#include "platform/apple/bridge_values.h"

namespace orvik::apple {

NSString* platformString(std::string_view text) {
  NSString* string = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
  return string != nil ? string : @"";
}

std::string coreString(NSString* _Nullable string) {
  if (string == nil) return {};
  return coreBytes([string dataUsingEncoding:NSUTF8StringEncoding]);
}

NSArray<NSString*>* platformStrings(const std::vector<std::string>& texts) {
  NSMutableArray<NSString*>* strings = [NSMutableArray arrayWithCapacity:texts.size()];
  for (const auto& text : texts) [strings addObject:platformString(text)];
  return strings;
}

NSData* platformData(std::string_view bytes) { return [NSData dataWithBytes:bytes.data() length:bytes.size()]; }

std::string coreBytes(NSData* _Nullable data) {
  if (data == nil || data.length == 0) return {};
  return std::string(static_cast<const char*>(data.bytes), data.length);
}

NSURL* platformFileURL(std::string_view path, bool isDirectory) {
  return [NSURL fileURLWithPath:platformString(path) isDirectory:isDirectory ? YES : NO];
}

std::optional<std::string> corePath(NSURL* _Nullable url) {
  if (url == nil) return std::nullopt;
  NSString* path = url.path;
  if (path == nil) return std::nullopt;
  return coreString(path);
}

NSDate* platformDate(Date date) { return [NSDate dateWithTimeIntervalSince1970:timeIntervalSince1970(date)]; }

std::optional<Date> coreDate(NSDate* _Nullable date) {
  if (date == nil) return std::nullopt;
  return dateFromTimeIntervalSince1970(date.timeIntervalSince1970);
}

}  // namespace orvik::apple
