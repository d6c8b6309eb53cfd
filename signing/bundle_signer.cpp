#include "signing/bundle_signer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/linux_applications.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/descriptor_io.h"
#include "platform/posix/directories.h"

namespace orvik::signing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSmallFile = 1 << 20;

Error failure(std::string description) {
  Error error{"OrvikCodeSignErrorDomain", 1, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), std::move(description));
  return error;
}

Result<std::string> readSmallFile(int fd, const std::string& path) {
  std::string text;
  if (int error = readToEnd(fd, text, kMaxSmallFile)) {
    if (error == EFBIG) return std::unexpected(failure(path + " is too large"));
    return std::unexpected(posixError(error, "read " + path));
  }
  return text;
}

// The bundle directory as the kernel names it (symbolic links resolved), so
// that it is the path the peer check will see, with its executable.
Result<std::pair<std::string, std::string>> bundleAndExecutable(const std::string& bundle) {
  std::error_code error;
  fs::path canonical = fs::canonical(bundle, error);
  if (error) return std::unexpected(posixError(error.value(), "find the bundle " + bundle));
  auto executable = bundleExecutable(canonical.string());
  if (!executable) return std::unexpected(failure(bundle + " is no bundle (Name.app or Name.appex)"));
  return std::pair{canonical.string(), *executable};
}

// Creates the missing directories of `directory` with mode 0755 whatever
// the umask, since a store below a directory that others may write is
// refused.
Status makeFolders(const fs::path& directory) {
  return makeDirectories(directory.string(), 0755, FolderMode::kExact);
}

}  // namespace

Result<SigningKey> readSigningKey(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(posixError(errno, "open " + path));
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(posixError(errno, "stat " + path));
  if (!S_ISREG(info.st_mode)) return std::unexpected(failure(path + " is no key file"));
  if ((info.st_mode & 077) != 0) {
    return std::unexpected(failure(path + " can be read by others; a signing key must be readable by its owner only"));
  }
  auto text = readSmallFile(fd.get(), path);
  if (!text) return std::unexpected(text.error());
  auto key = parseSigningKey(*text);
  if (!key) return std::unexpected(failure(path + " is no signing key"));
  return *key;
}

Status writeSigningKey(const std::string& path, const SigningKey& key) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(posixError(errno, "create " + path));
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(posixError(errno, "chmod " + path));
  if (int error = writeAll(fd.get(), encodeSigningKey(key))) return std::unexpected(posixError(error, "write " + path));
  if (::fsync(fd.get()) != 0) return std::unexpected(posixError(errno, "fsync " + path));
  return {};
}

Result<CodeSignature> signBundle(const std::string& bundle, const SigningKey& key, std::string_view teamId,
                                 std::optional<std::string> identifier) {
  auto found = bundleAndExecutable(bundle);
  if (!found) return std::unexpected(found.error());
  const auto& [directory, executable] = *found;
  auto declared = bundleIdentifierOf(directory);
  if (!identifier) identifier = declared;
  if (!identifier) {
    return std::unexpected(failure(bundle + " declares no CFBundleIdentifier in Contents/Info.plist; give --identifier"));
  }
  if (declared && *declared != *identifier) {
    return std::unexpected(failure(bundle + " declares " + *declared + ", not " + *identifier));
  }

  Descriptor fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(posixError(errno, "open " + executable));
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(failure(executable + " is no regular file"));
  }
  auto hash = sha256OfDescriptor(fd.get());
  if (!hash) return std::unexpected(hash.error());
  auto infoPlist = infoPlistHashOf(directory);
  if (!infoPlist) return std::unexpected(infoPlist.error());
  auto signature = makeSignature(key, *identifier, teamId, *hash, *infoPlist);
  if (!signature) return std::unexpected(signature.error());

  fs::path file = fs::path(directory) / kSignatureFile;
  if (auto made = makeFolders(file.parent_path()); !made) return std::unexpected(made.error());
  if (auto written = writeFileAtomically(file.string(), encodeSignature(*signature), 0644); !written) {
    return std::unexpected(written.error());
  }
  return signature;
}

Result<CodeSignature> verifyBundle(const std::string& bundle, std::span<const TrustedKey> trusted) {
  auto found = bundleAndExecutable(bundle);
  if (!found) return std::unexpected(found.error());
  const std::string& executable = found->second;
  Descriptor fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(posixError(errno, "open " + executable));
  return verifyExecutable(fd.get(), executable, trusted);
}

Status writeFileAtomically(const std::string& path, std::string_view text, mode_t mode) {
  {
    Descriptor old(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    struct stat info{};
    if (old.get() >= 0 && ::fstat(old.get(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) == mode) {
      auto current = readSmallFile(old.get(), path);
      if (current && *current == text) return {};
    }
  }
  std::string temporary = path + ".XXXXXX";
  int raw = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (raw < 0) return std::unexpected(posixError(errno, "create a file beside " + path));
  Status status;
  {
    Descriptor fd(raw);
    if (::fchmod(fd.get(), mode) != 0) {
      status = std::unexpected(posixError(errno, "chmod " + temporary));
    } else if (int error = writeAll(fd.get(), text)) {
      status = std::unexpected(posixError(error, "write " + temporary));
    } else if (::fsync(fd.get()) != 0) {
      status = std::unexpected(posixError(errno, "fsync " + temporary));
    }
  }
  if (status && ::rename(temporary.c_str(), path.c_str()) != 0) status = std::unexpected(posixError(errno, "rename to " + path));
  if (!status) ::unlink(temporary.c_str());
  return status;
}

Status addToTrustStore(const std::string& store, std::span<const TrustedKey> keys) {
  if (!store.starts_with('/')) return std::unexpected(failure("the trust store path must be absolute: " + store));
  std::string text;
  std::vector<TrustedKey> held;
  Descriptor fd(::open(store.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (fd.get() >= 0) {
    if (auto safe = checkTrustStoreOwnership(fd.get(), store); !safe) return safe;
    auto current = readSmallFile(fd.get(), store);
    if (!current) return std::unexpected(current.error());
    auto parsed = parseTrustStore(*current);
    if (!parsed) return std::unexpected(failure(store + " is malformed; not changed"));
    text = std::move(*current);
    held = std::move(*parsed);
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
  } else if (errno == ENOENT) {
    text = "# Teams whose code signatures the Orvik peer check accepts: <teamID> <Ed25519 public key>\n";
    if (auto made = makeFolders(fs::path(store).parent_path()); !made) return made;
  } else {
    return std::unexpected(posixError(errno, "open " + store));
  }
  for (const TrustedKey& key : keys) {
    if (std::find(held.begin(), held.end(), key) != held.end()) continue;
    text += trustStoreLine(key);
    held.push_back(key);
  }
  if (auto written = writeFileAtomically(store, text, 0644); !written) return written;
  auto check = readTrustStore(store);
  if (!check) return std::unexpected(check.error());
  return {};
}

}  // namespace orvik::signing
