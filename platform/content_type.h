// Uniform type identifiers: the content type of an item, found from its file
// name's extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik {

// A uniform type (UTType), named by its identifier, for example
// "public.jpeg". Two types are the same type exactly when their identifiers
// are equal.
struct UTType {
  std::string identifier;

  // The platform's folder type (UTType.folder) and generic data type
  // (UTType.data), the supertype of every type of file contents.
  static UTType folder() { return {"public.folder"}; }
  static UTType data() { return {"public.data"}; }

  friend bool operator==(const UTType&, const UTType&) = default;
};

// The platform's type database. These are plain functions rather than an
// interface handed to each caller because they are pure: fixed data, no
// state, no I/O and no time, so there is nothing a test would want to fake.
// The build picks the implementation (on Linux a fixed table of common
// types). Thread-safe.

// The type for a file-name extension (without the dot) that conforms to
// supertype (UTType(filenameExtension:conformingTo:)), or nothing when the
// database knows no such type. Extensions are matched without regard to the
// letter case of ASCII letters, as the platform does. An empty extension
// gives nothing.
[[nodiscard]] std::optional<UTType> typeForFilenameExtension(std::string_view extension, const UTType& supertype);

// Whether type is supertype or, directly or through others, one of its
// subtypes (UTType conformsToType:). A type the database does not know
// conforms only to itself.
[[nodiscard]] bool conformsTo(const UTType& type, const UTType& supertype);

// The extension of a file name or path (NSString pathExtension): the text
// after the last dot of the last path component, trailing slashes ignored;
// empty when that component has no dot, or only the one it starts with
// (".bashrc"; ".scratch.tiff" has "tiff").
[[nodiscard]] std::string_view pathExtension(std::string_view path);

}  // namespace orvik
