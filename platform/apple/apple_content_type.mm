// Content types on macOS: the platform's own type database
// (UniformTypeIdentifiers), behind the plain functions of content_type.h.
#include <Foundation/Foundation.h>
#include <UniformTypeIdentifiers/UniformTypeIdentifiers.h>

#include "platform/apple/foundation_values.h"
#include "platform/content_type.h"

namespace orvik {
namespace {

// The platform's type of a core type: the platform's own constants for the
// two types the core names, and a lookup by identifier for the others, which
// all came from the platform in the first place.
::UTType* _Nullable platformType(const orvik::UTType& type) {
  if (type == orvik::UTType::data()) return UTTypeData;
  if (type == orvik::UTType::folder()) return UTTypeFolder;
  return [::UTType typeWithIdentifier:apple::platformString(type.identifier)];
}

}  // namespace

std::optional<orvik::UTType> typeForFilenameExtension(std::string_view extension, const orvik::UTType& supertype) {
  ::UTType* conformingTo = platformType(supertype);
  if (conformingTo == nil) return std::nullopt;
  ::UTType* found = [::UTType typeWithFilenameExtension:apple::platformString(extension) conformingToType:conformingTo];
  // For an extension it knows no type of, the platform makes up a dynamic
  // type that it does not declare: that is the "nothing" of this function.
  if (found == nil || ![found isDeclared]) return std::nullopt;
  return orvik::UTType{apple::coreString(found.identifier)};
}

bool conformsTo(const orvik::UTType& type, const orvik::UTType& supertype) {
  if (type == supertype) return true;
  ::UTType* platform = platformType(type);
  ::UTType* platformSupertype = platformType(supertype);
  if (platform == nil || platformSupertype == nil) return false;
  return [platform conformsToType:platformSupertype] ? true : false;
}

std::string_view pathExtension(std::string_view path) {
  // The platform decides what the extension is; what it gives is the end of
  // the last path component, so it is handed back as that part of path.
  std::string extension = apple::coreString([apple::platformString(path) pathExtension]);
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (extension.empty() || !path.ends_with(extension)) return {};
  return path.substr(path.size() - extension.size());
}

}  // namespace orvik
