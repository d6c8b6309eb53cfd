/*
 * Keeps the two record lists in memory and moves them to and from one JSON file as a whole.
 * Callers change the public lists directly, often through the pointers that the lookups give, and
 * nothing reaches the disk until save() writes everything anew.
 */
#include "fpd/daemon/registry.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "fpd/wire/message.h"
#include "platform/posix/descriptor_io.h"

namespace orvik::fpd {

// Both lists are emptied first, so after a failure they are empty, not stale. A save() after a
// failed load would therefore replace the file with an empty registry.
Status Registry::load() {
  extensions.clear();
  domains.clear();
  std::ifstream file(path_, std::ios::binary);
  if (!file) {
    if (errno == ENOENT) return {};
    return std::unexpected(posixError(errno, "open " + path_));
  }
  std::ostringstream text;
  text << file.rdbuf();
  auto message = wire::parseMessage(text.str());
  if (!message) return std::unexpected(message.error());
  if (auto list = wire::array(message->object(), "extensions")) {
    for (auto value : *list) {
      simdjson::dom::object entry;
      // An entry that is not an object is skipped without an error, and the next save() drops it
      // from the file.
      if (value.get_object().get(entry) != simdjson::SUCCESS) continue;
      ExtensionRecord record;
      record.identifier = wire::bytes(entry, "identifier").value_or("");
      record.bundlePath = wire::bytes(entry, "bundlePath").value_or("");
      // An entry without the flag counts as enabled, like a newly made record.
      record.enabled = wire::boolean(entry, "enabled").value_or(true);
      if (!record.identifier.empty()) extensions.push_back(std::move(record));
    }
  }
  if (auto list = wire::array(message->object(), "domains")) {
    for (auto value : *list) {
      simdjson::dom::object entry;
      if (value.get_object().get(entry) != simdjson::SUCCESS) continue;
      DomainRecord record;
      record.identifier = wire::bytes(entry, "identifier").value_or("");
      record.displayName = wire::bytes(entry, "displayName").value_or("");
      record.userEnabled = wire::boolean(entry, "userEnabled").value_or(true);
      record.extension = wire::bytes(entry, "extension").value_or("");
      if (!record.identifier.empty()) domains.push_back(std::move(record));
    }
  }
  return {};
}

Status Registry::save() const {
  wire::Writer writer;
  writer.key("extensions").beginArray();
  for (const auto& record : extensions) {
    writer.beginObject().field("identifier", record.identifier).field("bundlePath", record.bundlePath);
    writer.field("enabled", record.enabled).endObject();
  }
  writer.endArray().key("domains").beginArray();
  for (const auto& record : domains) {
    writer.beginObject().field("identifier", record.identifier).field("displayName", record.displayName);
    writer.field("userEnabled", record.userEnabled).field("extension", record.extension).endObject();
  }
  writer.endArray();
  std::string text = std::move(writer).finish() + "\n";

  // In the same folder as the target, because rename() replaces a file atomically only within one
  // file system.
  std::string temporary = path_ + ".tmp";
  // Truncates what an interrupted save may have left; mode 0600 keeps the file to its owner.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(posixError(errno, "open " + temporary));
  Status written;
  if (int failed = writeAll(fd, text); failed != 0) written = std::unexpected(posixError(failed, "write " + temporary));
  // Synced before the rename, or a crash could leave the new name on contents that never reached
  // the disk.
  if (written && ::fsync(fd) != 0) written = std::unexpected(posixError(errno, "fsync " + temporary));
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    // Saved first, since unlink() may overwrite errno.
    int saved = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(posixError(saved, "rename " + temporary));
  }
  auto slash = path_.find_last_of('/');
  // "/a/b/registry.json" gives "/a/b", and a bare "registry.json" the current folder.
  std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash);
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

// The pointer leads into the vector: adding or removing records, or another load(), may invalidate
// it.
ExtensionRecord* Registry::extension(std::string_view identifier) {
  for (auto& record : extensions) {
    if (record.identifier == identifier) return &record;
  }
  return nullptr;
}

DomainRecord* Registry::domain(std::string_view identifier) {
  for (auto& record : domains) {
    if (record.identifier == identifier) return &record;
  }
  return nullptr;
}

}  // namespace orvik::fpd
