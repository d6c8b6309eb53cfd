// The service's registries of extensions and domains, kept in one file that
// is replaced atomically, so that a crash never leaves half a registry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvik::fpd {

// A registered extension bundle (what pluginkit -a records).
struct ExtensionRecord {
  std::string identifier;  // the bundle's CFBundleIdentifier
  std::string bundlePath;  // absolute, symbolic links resolved
  bool enabled = true;     // pluginkit -e use / ignore
};

// A domain that an application added for its extension.
struct DomainRecord {
  std::string identifier;
  std::string displayName;
  bool userEnabled = true;
  std::string extension;  // the identifier of the extension that serves it
};

// The registries and their file. Not thread-safe: the service guards it.
class Registry {
 public:
  explicit Registry(std::string path) : path_(std::move(path)) {}

  // Reads the file; a missing file is an empty registry.
  [[nodiscard]] Status load();
  // Writes a temporary file beside it, syncs it, and renames it over the
  // old one; then syncs the folder, so the rename itself is durable.
  [[nodiscard]] Status save() const;

  ExtensionRecord* extension(std::string_view identifier);
  DomainRecord* domain(std::string_view identifier);

  std::vector<ExtensionRecord> extensions;
  std::vector<DomainRecord> domains;

 private:
  std::string path_;
};

}  // namespace orvik::fpd
