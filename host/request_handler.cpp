#include "host/request_handler.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/answer.h"
#include "host/wire/request.h"
#include "platform/posix/posix_clock.h"
#include "protocol/ops.h"

namespace orvik::host {
namespace {

void writeRecord(JsonWriter& out, const Record& record, bool lazy) {
  out.beginObject()
      .field(protocol::kId, record.id)
      .field(protocol::kName, record.name)
      .field(protocol::kParent, record.parent)
      .field(protocol::kFolder, record.folder)
      .field(protocol::kSize, record.size)
      .field(protocol::kMtime, internetDateTime(record.mtimeNs))
      .field(protocol::kVersion, record.version);
  if (record.id.empty()) out.field(protocol::kPolicy, lazy ? "lazy" : "eager");
  out.endObject();
}

std::string realPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return {};
  return buffer;
}

// Removes files in directory whose last change is older than age.
void removeOlderThan(const std::string& directory, std::chrono::seconds age) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  const std::time_t cut = std::time(nullptr) - static_cast<std::time_t>(age.count());
  while (dirent* entry = ::readdir(dir)) {
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    if (info.st_ctim.tv_sec < cut) ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

RequestHandler::RequestHandler(Store& store, std::string container) : store_(store), container_(std::move(container)) {
  // Staged copies whose request never came are the host's to remove; a day
  // is far beyond any request in flight.
  removeOlderThan(upDirectory(), std::chrono::hours(24));
  removeOlderThan(downDirectory(), kDownloadLifetime);
  lastSweep_ = orvik::realClock().now();
}

std::string RequestHandler::issueToken() {
  unsigned char raw[32];
  // getentropy never fails for 32 bytes on a working kernel; a token that
  // could be guessed is worse than none, so fail closed.
  if (::getentropy(raw, sizeof raw) != 0) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : raw) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  std::lock_guard lock(mutex_);
  tokens_.insert(token);
  tokenOrder_.push_back(token);
  while (tokenOrder_.size() > kMaxTokens) {
    tokens_.erase(tokenOrder_.front());
    tokenOrder_.pop_front();
  }
  return token;
}

bool RequestHandler::knownToken(std::string_view token) {
  std::lock_guard lock(mutex_);
  return tokens_.contains(std::string(token));
}

void RequestHandler::sweepDownloads() {
  {
    std::lock_guard lock(mutex_);
    auto now = orvik::realClock().now();
    if (now - lastSweep_ < std::chrono::minutes(1)) return;
    lastSweep_ = now;
  }
  removeOlderThan(downDirectory(), kDownloadLifetime);
}

Result<std::string> RequestHandler::resolveStaged(std::string_view path) const {
  auto refuse = [] {
    return std::unexpected(hostError(protocol::kCannotSynchronize, "the file must be a staged copy in the container"));
  };
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return refuse();
  std::string up = realPath(upDirectory());
  std::string resolved = realPath(std::string(path));
  if (up.empty() || resolved.empty() || !resolved.starts_with(up + "/")) return refuse();
  struct stat info {};
  // A second link would make a file from elsewhere reachable inside "up",
  // just as a symbolic link would; staged copies never have one.
  if (::lstat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return refuse();
  return resolved;
}

Status RequestHandler::answer(const Request& request, const std::optional<std::string>& staged, JsonWriter& out) {
  const bool lazy = store_.lazy();
  switch (request.op) {
    case Op::kList: {
      auto page = store_.list(request.id, request.page);
      if (!page) return std::unexpected(page.error());
      out.key(protocol::kItems).beginArray();
      for (const auto& record : page->items) writeRecord(out, record, lazy);
      out.endArray();
      if (page->next) out.field(protocol::kNext, *page->next);
      break;
    }
    case Op::kAnchor:
      out.field(protocol::kAnchor, store_.anchor());
      break;
    case Op::kChanges: {
      auto changes = store_.changes(request.anchor);
      if (!changes) return std::unexpected(changes.error());
      out.key(protocol::kUpdated).beginArray();
      for (const auto& record : changes->updated) writeRecord(out, record, lazy);
      out.endArray().key(protocol::kDeleted).beginArray();
      for (const auto& id : changes->deleted) out.string(id);
      out.endArray().field(protocol::kAnchor, changes->anchor);
      // The extension reads at most 64 MiB; so many changes are better
      // served by a new listing than by an answer it would cut off.
      if (out.text().size() > kMaxChangesAnswer) return std::unexpected(hostError(protocol::kSyncAnchorExpired));
      break;
    }
    case Op::kItem: {
      auto record = store_.item(request.id);
      if (!record) return std::unexpected(record.error());
      out.key(protocol::kItem);
      writeRecord(out, *record, lazy);
      break;
    }
    case Op::kFetch: {
      sweepDownloads();
      auto fetched = store_.fetch(request.id, downDirectory());
      if (!fetched) return std::unexpected(fetched.error());
      out.field(protocol::kFile, fetched->path).key(protocol::kItem);
      writeRecord(out, fetched->record, lazy);
      break;
    }
    case Op::kCreate: {
      auto record = store_.create(request.parent, request.name, request.folder, staged);
      if (!record) return std::unexpected(record.error());
      out.key(protocol::kItem);
      writeRecord(out, *record, lazy);
      break;
    }
    case Op::kModify: {
      auto record = store_.modify(request.id, request.baseVersion, request.newName, request.newParent, staged);
      if (!record) return std::unexpected(record.error());
      out.key(protocol::kItem);
      writeRecord(out, *record, lazy);
      break;
    }
    case Op::kDelete: {
      auto removed = store_.remove(request.id, request.baseVersion);
      if (!removed) return std::unexpected(removed.error());
      break;
    }
  }
  return {};
}

std::string RequestHandler::handle(std::string_view line, const std::function<bool()>& peerPasses) {
  auto request = decodeRequest(line);
  if (!request) return errorAnswer(hostErrorName(request.error()), hostErrorMessage(request.error()));

  std::string token;
  if (request->auth) {
    if (!knownToken(*request->auth)) return errorAnswer(protocol::kNotAuthenticated);
  } else {
    if (!peerPasses()) return errorAnswer(protocol::kNotAuthenticated, "the peer is not the extension");
    token = issueToken();
    if (token.empty()) return errorAnswer(protocol::kServerUnreachable);
  }

  JsonWriter out(kRepairedJson);
  out.beginObject();
  auto fail = [&](const Error& error) {
    JsonWriter failed(kRepairedJson);
    failed.beginObject().field(protocol::kError, hostErrorName(error));
    if (auto message = hostErrorMessage(error); !message.empty()) failed.field(protocol::kMessage, message);
    if (!token.empty()) failed.field(protocol::kAuth, token);
    failed.endObject();
    return failed.take();
  };
  out.field(protocol::kOk, true);

  std::optional<std::string> staged;
  if (request->file) {
    auto resolved = resolveStaged(*request->file);
    if (!resolved) return fail(resolved.error());
    staged = std::move(*resolved);
  }
  if (auto answered = answer(*request, staged, out); !answered) return fail(answered.error());
  if (!token.empty()) out.field(protocol::kAuth, token);
  out.endObject();
  return out.take();
}

}  // namespace orvik::host
