// The Linux stand-in for a code signature: the signature file a bundle
// carries, the signing key, the trust store of team keys, and the checks that
// tie a program's bytes to a signing identifier and a team.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvik {

// Where the tool finds the public keys of the teams whose signatures count:
// one "<teamID> <public key hex>" per line, "#" comments and blank lines
// allowed. Installed by the administrator (`orvik-codesign trust`); owned by
// root and writable by nobody else.
inline constexpr std::string_view kTrustStorePath = "/etc/orvik/code-signing/trusted-teams";

// The signature file of a bundle, relative to the bundle directory.
inline constexpr std::string_view kSignatureFile = "Contents/_CodeSignature/signature";

// The code-signing status codes of the platform, so that a failure reads the
// same on both systems. They travel in NSOSStatusErrorDomain.
inline constexpr std::string_view NSOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr std::int64_t errSecCSReqFailed = -67050;
inline constexpr std::int64_t errSecCSReqInvalid = -67052;
inline constexpr std::int64_t errSecCSSignatureUnsupported = -67059;
inline constexpr std::int64_t errSecCSSignatureNotVerifiable = -67060;
inline constexpr std::int64_t errSecCSSignatureFailed = -67061;
inline constexpr std::int64_t errSecCSUnsigned = -67062;
inline constexpr std::int64_t errSecCSNoSuchCode = -67065;

// A code-signing error with `description` as its localized description.
[[nodiscard]] Error codeSigningError(std::int64_t status, std::string_view description);

using Sha256 = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using SignatureBytes = std::array<std::uint8_t, 64>;

// A team's Ed25519 signing key, kept as its 32-byte seed. The key file is
//   orvik-signing-key 1
//   ed25519 <seed, 64 lower-case hex digits>
// and must never leave the machine that signs.
struct SigningKey {
  std::array<std::uint8_t, 32> seed{};
};

// The bundle's property list, relative to the bundle directory: it names
// the bundle's identifier and principal class, so the signature seals it.
inline constexpr std::string_view kInfoPlistFile = "Contents/Info.plist";

// What a bundle's signature file says, and the Ed25519 signature over it:
//   orvik-code-signature 2
//   identifier <signing identifier>
//   team <team identifier>
//   sha256 <SHA-256 of the executable, 64 lower-case hex digits>
//   info-plist <SHA-256 of Contents/Info.plist, or "none" for a bundle without one>
//   ed25519 <signature over the five lines above, 128 lower-case hex digits>
// Each line ends in a line feed; nothing else may appear.
struct CodeSignature {
  std::string identifier;
  std::string teamId;
  Sha256 executableHash{};
  // Nothing: the bundle had no property list, and must have none.
  std::optional<Sha256> infoPlistHash;
  SignatureBytes signature{};

  friend bool operator==(const CodeSignature&, const CodeSignature&) = default;
};

// A key of the trust store and the team it speaks for. A team may have
// several keys (while one replaces another); any of them will do.
struct TrustedKey {
  std::string teamId;
  PublicKey key{};

  friend bool operator==(const TrustedKey&, const TrustedKey&) = default;
};

// A signing identifier: 1 to 255 ASCII letters, digits, "-" and ".", as a
// bundle identifier is. Nothing else can be signed or required, so that no
// identifier can break a line of the signature file or a quoted requirement.
[[nodiscard]] bool isValidSigningIdentifier(std::string_view identifier);
// A team identifier: exactly 10 ASCII letters or digits.
[[nodiscard]] bool isValidTeamId(std::string_view teamId);

[[nodiscard]] std::string hexOf(std::span<const std::uint8_t> bytes);

// A fresh key from the system's random source.
[[nodiscard]] Result<SigningKey> generateSigningKey();
[[nodiscard]] std::string encodeSigningKey(const SigningKey& key);
[[nodiscard]] std::optional<SigningKey> parseSigningKey(std::string_view text);
[[nodiscard]] PublicKey publicKeyOf(const SigningKey& key);

// The text that the signature covers: the first five lines of the file.
// REQUIRES: valid identifier and team.
[[nodiscard]] std::string signedText(std::string_view identifier, std::string_view teamId, const Sha256& hash,
                                     const std::optional<Sha256>& infoPlistHash);
// Signs identifier, team and the hashes with the key; invalid identifiers
// or teams are refused.
[[nodiscard]] Result<CodeSignature> makeSignature(const SigningKey& key, std::string_view identifier,
                                                  std::string_view teamId, const Sha256& hash,
                                                  const std::optional<Sha256>& infoPlistHash);
[[nodiscard]] std::string encodeSignature(const CodeSignature& signature);
// Strict: anything but exactly the six lines above is no signature.
[[nodiscard]] std::optional<CodeSignature> parseSignature(std::string_view text);
// Whether `key` made the signature over the signature's own fields.
[[nodiscard]] bool signatureIsValid(const CodeSignature& signature, const PublicKey& key);

// The keys of a trust store's text; nothing when any line is malformed, so
// that a damaged store trusts nobody rather than part of it.
[[nodiscard]] std::optional<std::vector<TrustedKey>> parseTrustStore(std::string_view text);
[[nodiscard]] std::string trustStoreLine(const TrustedKey& key);

// Reads the trust store at the absolute `path`. Refused unless the file is a
// regular file (not a symbolic link) and it and every directory above it are
// owned by root or by this process's user and writable by nobody else (a
// directory writable by others passes only with the sticky bit, as /tmp).
[[nodiscard]] Result<std::vector<TrustedKey>> readTrustStore(const std::string& path);
// The same checks on a store that is already open.
[[nodiscard]] Status checkTrustStoreOwnership(int descriptor, const std::string& path);

// The SHA-256 of everything in the open file, read from offset 0.
[[nodiscard]] Result<Sha256> sha256OfDescriptor(int descriptor);

// The SHA-256 of the bundle's Contents/Info.plist, nothing when the bundle
// has none; a property list that is a symbolic link or no regular file is
// an error.
[[nodiscard]] Result<std::optional<Sha256>> infoPlistHashOf(const std::string& bundle);

// The signature of the program whose file is open as `executable` and lies at
// `executablePath`: the path must be the executable of a bundle
// (Name.app/Contents/MacOS/Name or Name.appex/...), the bundle's signature
// file must be made by a key that the trust store holds for the signature's
// team, the open file's bytes must hash to what it records, and so must the
// bundle's Contents/Info.plist (or be missing, as it was when signed). The
// executable's bytes are always read from the descriptor, never again by
// path.
[[nodiscard]] Result<CodeSignature> verifyExecutable(int executable, std::string_view executablePath,
                                                     std::span<const TrustedKey> trusted);

}  // namespace orvik
