// Signing Linux bundles on disk and keeping trust stores: what orvik-codesign
// does, as functions that its tests call too.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"
#include "platform/linux/linux_code_signature.h"

namespace orvik::signing {

// Reads a key file (orvik-codesign keygen). The file must be readable by its
// owner only: a key others can read is no secret.
[[nodiscard]] Result<SigningKey> readSigningKey(const std::string& path);

// Writes a new key file, readable by its owner only. Never replaces a file
// that exists.
[[nodiscard]] Status writeSigningKey(const std::string& path, const SigningKey& key);

// Signs the executable of `bundle` (Name.app or Name.appex) and its
// Contents/Info.plist (or that it has none) for `teamId`, writing the
// bundle's signature file. The identifier is `identifier`, or the
// CFBundleIdentifier of the bundle's Contents/Info.plist when none is given;
// when both are there they must agree. An unchanged signature file is left
// as it is (signatures are deterministic).
[[nodiscard]] Result<CodeSignature> signBundle(const std::string& bundle, const SigningKey& key,
                                               std::string_view teamId, std::optional<std::string> identifier);

// The signature of the bundle's executable as the peer check would find it,
// with the bundle's executable opened by path.
[[nodiscard]] Result<CodeSignature> verifyBundle(const std::string& bundle, std::span<const TrustedKey> trusted);

// Replaces `path` by a file with `text` and `mode`, through a temporary
// file in the same directory and a rename, so that readers see the old or
// the new file, never a part. Leaves a file that already holds `text` and
// has `mode` alone.
[[nodiscard]] Status writeFileAtomically(const std::string& path, std::string_view text, mode_t mode);

// Adds the keys to the trust store at `store` (creating it, and its
// directories, when missing), keeping what it holds. An existing store that
// would be refused by the peer check (see readTrustStore) is not touched.
// Afterwards the store must be one the peer check reads.
[[nodiscard]] Status addToTrustStore(const std::string& store, std::span<const TrustedKey> keys);

}  // namespace orvik::signing
