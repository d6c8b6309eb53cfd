// The peer check against real processes: a stand-in program copied into
// bundles, signed or not, connects to the test over a Unix socket, and the
// check runs on the accepted connection, first through LinuxCodeSigning with
// a trust store of the test's own, then through the orvik-files binary with
// the connection as its descriptor 3.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvik/build_config.h"
#include "platform/linux/linux_applications.h"
#include "platform/linux/linux_code_signature.h"
#include "platform/linux/linux_code_signing.h"
#include "platform/posix/child_process.h"
#include "signing/bundle_signer.h"
#include "tests/support/child_run.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExtensionId = "com.zolvane.orvik.fileprovider";
constexpr std::string_view kHostId = "com.zolvane.orvik";
constexpr std::string_view kOtherTeamId = "OTHERTEAM1";
constexpr std::string_view kExtensionExecutable = "Orvik.app/Contents/PlugIns/OrvikFileProvider.appex/Contents/MacOS/OrvikFileProvider";
constexpr std::string_view kHostExecutable = "Orvik.app/Contents/MacOS/Orvik";
const std::string kOk = "{\"ok\":true}\n";
const std::string kNotOurs = "{\"error\":\"not our extension\"}\n";

std::string requirementFor(std::string_view identifier, std::string_view team) {
  return "anchor apple generic and identifier \"" + std::string(identifier) +
         "\" and certificate leaf[subject.OU] = \"" + std::string(team) + "\"";
}

// A running copy of the stand-in peer, connected to the test.
struct Peer {
  pid_t pid = -1;
  int connection = -1;
};

enum class Signer { kOurs, kOtherTeam, kOtherKeyAsOurTeam, kNobody };

class PeerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The build's own key is "ours", so that the orvik-files runs below can
    // use the trust store installed from the build.
    auto build = signing::readSigningKey(ORVIK_BUILD_SIGNING_KEY);
    ASSERT_TRUE(build.has_value()) << build.error().localizedDescription();
    ourKey = *build;
    otherKey = generateSigningKey().value();
    store = dir.path() + "/trust/trusted-teams";
    ASSERT_TRUE(signing::addToTrustStore(store, std::vector<TrustedKey>{{kTeamID, publicKeyOf(ourKey)},
                                                                      {std::string(kOtherTeamId), publicKeyOf(otherKey)}})
                    .has_value());

    socketPath = dir.path() + "/peer.sock";
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
  }

  void TearDown() override {
    for (Peer& peer : peers) finish(peer);
    if (listener >= 0) ::close(listener);
  }

  // A copy of the stand-in at root/relative, in a bundle declaring
  // `identifier`, signed by `signer` (and changed afterwards when `modify`).
  std::string install(const std::string& root, std::string_view relative, std::string_view identifier, Signer signer,
                      bool modify = false) {
    fs::path executable = fs::path(root) / relative;
    fs::create_directories(executable.parent_path());
    fs::copy_file(ORVIK_PEER_STUB_PATH, executable, fs::copy_options::overwrite_existing);
    std::string bundle = bundleForExecutable(executable.string());
    if (signer != Signer::kNobody) {
      const SigningKey& key = signer == Signer::kOurs ? ourKey : otherKey;
      std::string team = signer == Signer::kOtherTeam ? std::string(kOtherTeamId) : std::string(kTeamID);
      auto signature = signing::signBundle(bundle, key, team, std::string(identifier));
      EXPECT_TRUE(signature.has_value()) << signature.error().localizedDescription();
    }
    if (modify) std::ofstream(executable, std::ios::binary | std::ios::app) << '\0';
    return executable.string();
  }

  // Starts the program and accepts its connection. The peer stays this
  // fixture's until TearDown, which closes and reaps what is left.
  Peer& start(const std::string& executable) {
    Peer& peer = peers.emplace_back();
    ChildOptions options;
    options.program = executable;
    options.arguments = {socketPath};
    options.input = options.output = options.error = ChildStream::inherited();
    auto child = ChildProcess::start(options);
    EXPECT_TRUE(child.has_value()) << executable;
    if (!child) return peer;
    // Its end is the test's to watch, zombie and all.
    peer.pid = child->release();
    pollfd ready{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 10000), 1) << "the peer did not connect";
    peer.connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(peer.connection, 0);
    return peer;
  }

  // Tells the peer to exit; reaps it unless `reap` is false, in which case it
  // stays a zombie until TearDown.
  void exitNow(Peer& peer, bool reap = true) {
    char byte = 'x';
    ASSERT_EQ(::send(peer.connection, &byte, 1, MSG_NOSIGNAL), 1);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(peer.pid), &info, WEXITED | (reap ? 0 : WNOWAIT)), 0);
    if (reap) peer.pid = -1;
  }

  void finish(Peer& peer) {
    if (peer.connection >= 0) ::close(peer.connection);
    peer.connection = -1;
    if (peer.pid > 0) ::waitpid(peer.pid, nullptr, 0);
    peer.pid = -1;
  }

  // The whole check as the tool makes it, with the reason when it fails.
  Result<CodeSignature> check(LinuxCodeSigning& signing, int connection) {
    auto token = signing.peerToken(connection);
    if (!token) return std::unexpected(codeSigningError(errSecCSNoSuchCode, "no token"));
    auto code = signing.guestWithToken(*token);
    if (!code) return std::unexpected(codeSigningError(errSecCSNoSuchCode, "no code object"));
    auto requirement = signing.requirementWithString(requirementFor(kExtensionId, kTeamID));
    if (!requirement) return std::unexpected(codeSigningError(errSecCSReqInvalid, "no requirement"));
    auto result = signing.validate(*code, *requirement);
    EXPECT_EQ(signing.checkValidity(*code, *requirement), result.has_value());
    return result;
  }

  // Whether the installed trust store trusts the build's key for our team,
  // which the orvik-files binary needs to say yes to anybody.
  bool buildKeyInstalled() {
    auto installed = readTrustStore(std::string(kTrustStorePath));
    if (!installed) return false;
    TrustedKey ours{kTeamID, publicKeyOf(ourKey)};
    return std::find(installed->begin(), installed->end(), ours) != installed->end();
  }

  testing::TempDir dir;
  SigningKey ourKey;
  SigningKey otherKey;
  std::string store;
  std::string socketPath;
  int listener = -1;
  std::deque<Peer> peers;
};

struct PeerCase {
  const char* what;
  std::string_view executable;
  std::string_view identifier;
  Signer signer;
  bool modified;
  std::int64_t failure;  // 0: the check passes
};

const PeerCase kPeerCases[] = {
    {"the genuine signed extension", kExtensionExecutable, kExtensionId, Signer::kOurs, false, 0},
    {"the host application signed by the same team", kHostExecutable, kHostId, Signer::kOurs, false,
     errSecCSReqFailed},
    {"an extension-named executable signed by another team", kExtensionExecutable, kExtensionId, Signer::kOtherTeam,
     false, errSecCSReqFailed},
    {"another team's key claiming our team", kExtensionExecutable, kExtensionId, Signer::kOtherKeyAsOurTeam, false,
     errSecCSSignatureNotVerifiable},
    {"an unsigned extension-named executable", kExtensionExecutable, kExtensionId, Signer::kNobody, false,
     errSecCSUnsigned},
    {"the extension modified after signing", kExtensionExecutable, kExtensionId, Signer::kOurs, true,
     errSecCSSignatureFailed},
    {"the extension's program outside its bundle", "bin/OrvikFileProvider", kExtensionId, Signer::kNobody, false,
     errSecCSUnsigned},
};

TEST_F(PeerCheckTest, ThePeerTableThroughLinuxCodeSigning) {
  LinuxCodeSigning signing(store);
  int before = testing::openDescriptorCount();
  int index = 0;
  for (const PeerCase& c : kPeerCases) {
    std::string root = dir.path() + "/case" + std::to_string(index++);
    Peer& peer = start(install(root, c.executable, c.identifier, c.signer, c.modified));
    auto result = check(signing, peer.connection);
    if (c.failure == 0) {
      ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().localizedDescription();
      EXPECT_EQ(result->identifier, kExtensionId);
      EXPECT_EQ(result->teamId, kTeamID);
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error().code, c.failure) << c.what << ": " << result.error().localizedDescription();
    }
    finish(peer);
  }
  EXPECT_EQ(testing::openDescriptorCount(), before);
}

TEST_F(PeerCheckTest, AStoreThatDoesNotTrustTheTeamOrCannotBeTrustedPassesNobody) {
  std::string executable = install(dir.path(), kExtensionExecutable, kExtensionId, Signer::kOurs);
  Peer& peer = start(executable);
  LinuxCodeSigning trusting(store);
  ASSERT_TRUE(check(trusting, peer.connection).has_value());

  std::string onlyOther = dir.path() + "/trust/other-only";
  ASSERT_TRUE(signing::addToTrustStore(onlyOther, std::vector<TrustedKey>{{std::string(kOtherTeamId), publicKeyOf(otherKey)}})
                  .has_value());
  LinuxCodeSigning untrusting(onlyOther);
  EXPECT_EQ(check(untrusting, peer.connection).error().code, errSecCSSignatureNotVerifiable);

  ::chmod(store.c_str(), 0666);
  LinuxCodeSigning unsafe(store);
  EXPECT_EQ(check(unsafe, peer.connection).error().code, errSecCSSignatureNotVerifiable);
  ::chmod(store.c_str(), 0644);

  LinuxCodeSigning missing(dir.path() + "/trust/missing");
  EXPECT_FALSE(check(missing, peer.connection).has_value());
}

TEST_F(PeerCheckTest, APeerThatHasExitedNeverPasses) {
  LinuxCodeSigning signing(store);
  std::string executable = install(dir.path(), kExtensionExecutable, kExtensionId, Signer::kOurs);
  auto requirement = signing.requirementWithString(requirementFor(kExtensionId, kTeamID));
  ASSERT_NE(requirement, nullptr);

  // Exited (and reaped) after the token was taken, before the code object.
  Peer& first = start(executable);
  ASSERT_TRUE(check(signing, first.connection).has_value()) << "the same peer passes while it runs";
  auto token = signing.peerToken(first.connection);
  ASSERT_NE(token, nullptr);
  exitNow(first);
  EXPECT_EQ(signing.guestWithToken(*token), nullptr);
  // A token taken now (newer kernels still give a pidfd of a reaped peer)
  // names nothing that runs.
  if (auto late = signing.peerToken(first.connection)) {
    EXPECT_EQ(signing.guestWithToken(*late), nullptr);
  }

  // Exited after the code object was made, before the check.
  Peer& second = start(executable);
  token = signing.peerToken(second.connection);
  ASSERT_NE(token, nullptr);
  auto code = signing.guestWithToken(*token);
  ASSERT_NE(code, nullptr);
  exitNow(second);
  EXPECT_EQ(signing.validate(*code, *requirement).error().code, errSecCSNoSuchCode);
  EXPECT_FALSE(signing.checkValidity(*code, *requirement));

  // Exited but not yet reaped: its pid is still its own, but it runs nothing.
  Peer& third = start(executable);
  token = signing.peerToken(third.connection);
  ASSERT_NE(token, nullptr);
  exitNow(third, /*reap=*/false);
  EXPECT_EQ(signing.guestWithToken(*token), nullptr);
}

TEST_F(PeerCheckTest, AReusedPidDoesNotPassForTheProcessThatConnected) {
  // Give the impostor's pid to the genuine extension on purpose, through
  // ns_last_pid (root only); a check by pid alone would then say yes.
  int lastPid = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (lastPid < 0) GTEST_SKIP() << "ns_last_pid is not writable here; the exited-peer test covers the rest";
  LinuxCodeSigning signing(store);
  std::string impostor = install(dir.path() + "/impostor", kExtensionExecutable, kExtensionId, Signer::kNobody);
  std::string genuine = install(dir.path() + "/genuine", kExtensionExecutable, kExtensionId, Signer::kOurs);

  bool reused = false;
  for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
    Peer& first = start(impostor);
    auto token = signing.peerToken(first.connection);
    ASSERT_NE(token, nullptr);
    pid_t pid = first.pid;
    exitNow(first);
    std::string previous = std::to_string(pid - 1);
    ASSERT_EQ(::pwrite(lastPid, previous.data(), previous.size(), 0), static_cast<ssize_t>(previous.size()));
    Peer& second = start(genuine);
    if (second.pid != pid) {
      finish(first);
      finish(second);
      continue;  // another process took the pid first
    }
    reused = true;
    // By pid, the process now at that pid is the genuine extension...
    int byPid = ::open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(byPid, 0);
    auto trusted = readTrustStore(store);
    ASSERT_TRUE(trusted.has_value());
    EXPECT_TRUE(verifyExecutable(byPid, fs::canonical(genuine).string(), *trusted).has_value());
    ::close(byPid);
    // ...but the token names the impostor, which is gone.
    EXPECT_EQ(signing.guestWithToken(*token), nullptr);
    finish(first);
    finish(second);
  }
  ::close(lastPid);
  if (!reused) GTEST_SKIP() << "the pid was taken by others every time";
}

TEST_F(PeerCheckTest, WithoutAPidfdNoPeerPasses) {
  LinuxCodeSigning signing(store);
  std::string executable = install(dir.path(), kExtensionExecutable, kExtensionId, Signer::kOurs);
  Peer& peer = start(executable);
  // The token an old kernel gives: credentials, no pidfd.
  LinuxPeerToken token(peer.pid, ::getuid(), ::getgid(), -1);
  EXPECT_EQ(signing.guestWithToken(token), nullptr);
}

// The same table through the real orvik-files, which reads the installed
// trust store. It needs the build's key there.
TEST_F(PeerCheckTest, ThePeerTableThroughTheToolBinary) {
  if (!buildKeyInstalled()) {
    GTEST_SKIP() << std::string(kTrustStorePath) << " does not trust this build's key; install it with\n  sudo "
                 << ORVIK_CODESIGN_PATH << " trust " << ORVIK_BUILD_TRUST_STORE;
  }
  int index = 0;
  for (const PeerCase& c : kPeerCases) {
    std::string root = dir.path() + "/tool" + std::to_string(index++);
    Peer& peer = start(install(root, c.executable, c.identifier, c.signer, c.modified));
    testing::ChildRun run = testing::runProgram(ORVIK_FILES_PATH, {"peer"}, peer.connection);
    EXPECT_EQ(run.out, c.failure == 0 ? kOk : kNotOurs) << c.what;
    EXPECT_EQ(run.status, c.failure == 0 ? 0 : 1) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    finish(peer);
  }

  // A peer that exited before the tool ran.
  Peer& peer = start(install(dir.path() + "/exited", kExtensionExecutable, kExtensionId, Signer::kOurs));
  exitNow(peer);
  testing::ChildRun run = testing::runProgram(ORVIK_FILES_PATH, {"peer"}, peer.connection);
  EXPECT_EQ(run.out, kNotOurs);
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace orvik
