#include "platform/linux/linux_code_signature.h"

#include <cerrno>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/linux_applications.h"
#include "platform/posix/descriptor_io.h"

namespace orvik {
namespace {

constexpr std::string_view kKeyHeader = "orvik-signing-key 1\n";
constexpr std::string_view kSignatureHeader = "orvik-code-signature 2\n";
constexpr std::string_view kNoInfoPlist = "none";
// Larger signature files or stores are not ours; reading stops there.
constexpr std::size_t kMaxSignatureFile = 4096;
constexpr std::size_t kMaxTrustStore = 1 << 20;

static_assert(sizeof(PublicKey) == crypto_sign_PUBLICKEYBYTES);
static_assert(sizeof(SignatureBytes) == crypto_sign_BYTES);
static_assert(sizeof(SigningKey::seed) == crypto_sign_SEEDBYTES);
static_assert(sizeof(Sha256) == crypto_hash_sha256_BYTES);

bool sodiumReady() {
  // sodium_init is safe to call from several threads and more than once.
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not written, so it is not read either
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parseHex(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) {
    int high = hexDigit(text[2 * i]);
    int low = hexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

// Takes the next line (without its line feed) off text; nothing when no line
// feed ends it.
std::optional<std::string_view> takeLine(std::string_view& text) {
  auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

// The value of a "<name> <value>" line.
std::optional<std::string_view> field(std::string_view& text, std::string_view name) {
  auto line = takeLine(text);
  if (!line || !line->starts_with(name) || line->size() <= name.size() || (*line)[name.size()] != ' ') {
    return std::nullopt;
  }
  return line->substr(name.size() + 1);
}

// Reads at most `limit` bytes of an open file; more is an error.
Result<std::string> readAll(int descriptor, std::size_t limit, std::string_view what) {
  std::string text;
  if (int error = readToEnd(descriptor, text, limit)) return std::unexpected(posixError(error, "read " + std::string(what)));
  return text;
}

bool ownedBySomeoneTrusted(const struct stat& info) { return info.st_uid == 0 || info.st_uid == ::geteuid(); }

std::string_view parentOf(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Error codeSigningError(std::int64_t status, std::string_view description) {
  Error error{std::string(NSOSStatusErrorDomain), status, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), std::string(description));
  return error;
}

bool isValidSigningIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > 255) return false;
  for (char c : identifier) {
    if (!isAsciiAlnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

bool isValidTeamId(std::string_view teamId) {
  if (teamId.size() != 10) return false;
  for (char c : teamId) {
    if (!isAsciiAlnum(c)) return false;
  }
  return true;
}

std::string hexOf(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

Result<SigningKey> generateSigningKey() {
  if (!sodiumReady()) return std::unexpected(codeSigningError(errSecCSSignatureFailed, "libsodium did not start"));
  SigningKey key;
  ::randombytes_buf(key.seed.data(), key.seed.size());
  return key;
}

std::string encodeSigningKey(const SigningKey& key) {
  return std::string(kKeyHeader) + "ed25519 " + hexOf(key.seed) + "\n";
}

std::optional<SigningKey> parseSigningKey(std::string_view text) {
  if (!text.starts_with(kKeyHeader)) return std::nullopt;
  text.remove_prefix(kKeyHeader.size());
  auto seedHex = field(text, "ed25519");
  if (!seedHex || !text.empty()) return std::nullopt;
  auto seed = parseHex<32>(*seedHex);
  if (!seed) return std::nullopt;
  return SigningKey{*seed};
}

PublicKey publicKeyOf(const SigningKey& key) {
  PublicKey publicKey{};
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  (void)sodiumReady();
  ::crypto_sign_seed_keypair(publicKey.data(), secret, key.seed.data());
  ::sodium_memzero(secret, sizeof secret);
  return publicKey;
}

std::string signedText(std::string_view identifier, std::string_view teamId, const Sha256& hash,
                       const std::optional<Sha256>& infoPlistHash) {
  std::string text(kSignatureHeader);
  text += "identifier ";
  text += identifier;
  text += "\nteam ";
  text += teamId;
  text += "\nsha256 ";
  text += hexOf(hash);
  text += "\ninfo-plist ";
  text += infoPlistHash ? hexOf(*infoPlistHash) : std::string(kNoInfoPlist);
  text += '\n';
  return text;
}

Result<CodeSignature> makeSignature(const SigningKey& key, std::string_view identifier, std::string_view teamId,
                                    const Sha256& hash, const std::optional<Sha256>& infoPlistHash) {
  if (!isValidSigningIdentifier(identifier)) {
    return std::unexpected(codeSigningError(errSecCSSignatureFailed, "not a signing identifier: " + std::string(identifier)));
  }
  if (!isValidTeamId(teamId)) {
    return std::unexpected(codeSigningError(errSecCSSignatureFailed, "not a team identifier: " + std::string(teamId)));
  }
  if (!sodiumReady()) return std::unexpected(codeSigningError(errSecCSSignatureFailed, "libsodium did not start"));
  CodeSignature signature{std::string(identifier), std::string(teamId), hash, infoPlistHash, {}};
  std::string text = signedText(identifier, teamId, hash, infoPlistHash);
  PublicKey publicKey{};
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  ::crypto_sign_seed_keypair(publicKey.data(), secret, key.seed.data());
  ::crypto_sign_detached(signature.signature.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), secret);
  ::sodium_memzero(secret, sizeof secret);
  return signature;
}

std::string encodeSignature(const CodeSignature& signature) {
  return signedText(signature.identifier, signature.teamId, signature.executableHash, signature.infoPlistHash) +
         "ed25519 " + hexOf(signature.signature) + "\n";
}

std::optional<CodeSignature> parseSignature(std::string_view text) {
  if (!text.starts_with(kSignatureHeader)) return std::nullopt;
  text.remove_prefix(kSignatureHeader.size());
  auto identifier = field(text, "identifier");
  auto team = field(text, "team");
  auto hashHex = field(text, "sha256");
  auto infoHex = field(text, "info-plist");
  auto signatureHex = field(text, "ed25519");
  if (!identifier || !team || !hashHex || !infoHex || !signatureHex || !text.empty()) return std::nullopt;
  if (!isValidSigningIdentifier(*identifier) || !isValidTeamId(*team)) return std::nullopt;
  auto hash = parseHex<32>(*hashHex);
  auto bytes = parseHex<64>(*signatureHex);
  if (!hash || !bytes) return std::nullopt;
  std::optional<Sha256> infoPlistHash;
  if (*infoHex != kNoInfoPlist) {
    infoPlistHash = parseHex<32>(*infoHex);
    if (!infoPlistHash) return std::nullopt;
  }
  return CodeSignature{std::string(*identifier), std::string(*team), *hash, infoPlistHash, *bytes};
}

bool signatureIsValid(const CodeSignature& signature, const PublicKey& key) {
  if (!sodiumReady()) return false;
  if (!isValidSigningIdentifier(signature.identifier) || !isValidTeamId(signature.teamId)) return false;
  std::string text =
      signedText(signature.identifier, signature.teamId, signature.executableHash, signature.infoPlistHash);
  return ::crypto_sign_verify_detached(signature.signature.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       text.size(), key.data()) == 0;
}

std::optional<std::vector<TrustedKey>> parseTrustStore(std::string_view text) {
  std::vector<TrustedKey> keys;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.starts_with('#')) continue;
    auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view team = line.substr(0, space);
    auto key = parseHex<32>(line.substr(space + 1));
    if (!isValidTeamId(team) || !key) return std::nullopt;
    keys.push_back(TrustedKey{std::string(team), *key});
  }
  return keys;
}

std::string trustStoreLine(const TrustedKey& key) { return key.teamId + " " + hexOf(key.key) + "\n"; }

Status checkTrustStoreOwnership(int descriptor, const std::string& path) {
  auto refused = [&](std::string_view why) {
    return std::unexpected(codeSigningError(errSecCSSignatureNotVerifiable, "trust store " + path + " " + std::string(why)));
  };
  struct stat info{};
  if (::fstat(descriptor, &info) != 0) return std::unexpected(posixError(errno, "stat " + path));
  if (!S_ISREG(info.st_mode)) return refused("is no regular file");
  if (!ownedBySomeoneTrusted(info)) return refused("is owned by another user");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused("is writable by others");
  // Whoever may replace the file may as well write it: every directory above
  // must be as safe, except that a sticky directory (/tmp) lets nobody else
  // rename or remove what is ours in it.
  std::string_view directory = path;
  do {
    directory = parentOf(directory);
    std::string name(directory);
    if (::stat(name.c_str(), &info) != 0) return std::unexpected(posixError(errno, "stat " + name));
    if (!S_ISDIR(info.st_mode) || !ownedBySomeoneTrusted(info)) return refused("lies in " + name + ", owned by another user");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
      return refused("lies in " + name + ", writable by others");
    }
  } while (directory != "/");
  return {};
}

Result<std::vector<TrustedKey>> readTrustStore(const std::string& path) {
  if (!path.starts_with('/')) {
    return std::unexpected(codeSigningError(errSecCSSignatureNotVerifiable, "trust store path is not absolute: " + path));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(posixError(errno, "open " + path));
  Status safe = checkTrustStoreOwnership(fd, path);
  Result<std::string> text = safe ? readAll(fd, kMaxTrustStore, path) : std::unexpected(safe.error());
  ::close(fd);
  if (!text) return std::unexpected(text.error());
  auto keys = parseTrustStore(*text);
  if (!keys) return std::unexpected(codeSigningError(errSecCSSignatureNotVerifiable, "trust store " + path + " is malformed"));
  return *keys;
}

Result<Sha256> sha256OfDescriptor(int descriptor) {
  if (!sodiumReady()) return std::unexpected(codeSigningError(errSecCSSignatureFailed, "libsodium did not start"));
  crypto_hash_sha256_state state;
  ::crypto_hash_sha256_init(&state);
  std::array<unsigned char, 1 << 16> buffer;
  off_t offset = 0;
  for (;;) {
    ssize_t n = readSomeAt(descriptor, buffer.data(), buffer.size(), offset);
    if (n < 0) return std::unexpected(posixError(errno, "read the executable"));
    if (n == 0) break;
    ::crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    offset += n;
  }
  Sha256 hash{};
  ::crypto_hash_sha256_final(&state, hash.data());
  return hash;
}

Result<std::optional<Sha256>> infoPlistHashOf(const std::string& bundle) {
  std::string path = bundle + "/" + std::string(kInfoPlistFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Sha256>();
    return std::unexpected(posixError(errno, "open " + path));
  }
  struct stat info{};
  Result<Sha256> hash = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
                            ? sha256OfDescriptor(fd)
                            : Result<Sha256>(std::unexpected(posixError(EINVAL, path + " is no regular file")));
  ::close(fd);
  if (!hash) return std::unexpected(hash.error());
  return std::optional<Sha256>(*hash);
}

Result<CodeSignature> verifyExecutable(int executable, std::string_view executablePath,
                                       std::span<const TrustedKey> trusted) {
  std::string bundle = bundleForExecutable(executablePath);
  auto expected = bundleExecutable(bundle);
  if (!expected || *expected != executablePath) {
    return std::unexpected(codeSigningError(errSecCSUnsigned, std::string(executablePath) + " is not the executable of a bundle"));
  }
  std::string signaturePath = bundle + "/" + std::string(kSignatureFile);
  int fd = ::open(signaturePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(codeSigningError(errSecCSUnsigned, bundle + " is not signed"));
    return std::unexpected(posixError(errno, "open " + signaturePath));
  }
  struct stat info{};
  Result<std::string> text = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
                                 ? readAll(fd, kMaxSignatureFile, signaturePath)
                                 : Result<std::string>(std::unexpected(posixError(EINVAL, "read " + signaturePath)));
  ::close(fd);
  if (!text) return std::unexpected(text.error());

  auto signature = parseSignature(*text);
  if (!signature) return std::unexpected(codeSigningError(errSecCSSignatureUnsupported, signaturePath + " is no signature"));
  bool verified = false;
  for (const TrustedKey& key : trusted) {
    if (key.teamId == signature->teamId && signatureIsValid(*signature, key.key)) {
      verified = true;
      break;
    }
  }
  if (!verified) {
    return std::unexpected(codeSigningError(errSecCSSignatureNotVerifiable,
                                            "no trusted key of team " + signature->teamId + " made the signature of " + bundle));
  }
  auto hash = sha256OfDescriptor(executable);
  if (!hash) return std::unexpected(hash.error());
  if (*hash != signature->executableHash) {
    return std::unexpected(codeSigningError(errSecCSSignatureFailed, std::string(executablePath) + " was modified after signing"));
  }
  // The property list names the bundle's identifier and principal class:
  // one put in, changed or taken away after signing fails the signature.
  auto infoPlist = infoPlistHashOf(bundle);
  if (!infoPlist || *infoPlist != signature->infoPlistHash) {
    return std::unexpected(codeSigningError(errSecCSSignatureFailed,
                                            bundle + "/" + std::string(kInfoPlistFile) + " was changed after signing"));
  }
  return *signature;
}

}  // namespace orvik
