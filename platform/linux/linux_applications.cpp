#include "platform/linux/linux_applications.h"

#include <climits>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "platform/posix/child_process.h"

namespace orvik {
namespace {

std::string_view parentOf(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view lastComponent(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string_view> bundleName(std::string_view bundlePath) {
  std::string_view name = lastComponent(bundlePath);
  for (std::string_view suffix : {std::string_view(".appex"), std::string_view(".app")}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return std::nullopt;
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Skips white space and comments from pos; gives the position of what follows.
std::size_t skipSpaceAndComments(std::string_view text, std::size_t pos) {
  for (;;) {
    while (pos < text.size() && isXmlSpace(text[pos])) ++pos;
    if (text.substr(pos).starts_with("<!--")) {
      auto end = text.find("-->", pos + 4);
      if (end == std::string_view::npos) return text.size();
      pos = end + 3;
      continue;
    }
    return pos;
  }
}

// Character data with the predefined entities decoded; nothing for any other
// markup inside it.
std::optional<std::string> xmlText(std::string_view raw) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string text;
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '<') return std::nullopt;
    if (raw[i] != '&') {
      text += raw[i++];
      continue;
    }
    bool known = false;
    for (auto [entity, c] : kEntities) {
      if (raw.substr(i).starts_with(entity)) {
        text += c;
        i += entity.size();
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<std::string> bundleIdentifierFromInfoPlist(std::string_view plist) {
  // A scan of the tags, enough for the property lists that bundles carry:
  // the identifier is a key of the outermost dictionary.
  int depth = 0;
  std::size_t pos = 0;
  for (;;) {
    pos = skipSpaceAndComments(plist, pos);
    pos = plist.find('<', pos);
    if (pos == std::string_view::npos) return std::nullopt;
    if (plist.substr(pos).starts_with("<!--")) continue;
    auto close = plist.find('>', pos);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view tag = plist.substr(pos + 1, close - pos - 1);
    pos = close + 1;
    if (tag == "dict") {
      ++depth;
    } else if (tag == "/dict") {
      --depth;
    } else if (tag == "key") {
      auto end = plist.find("</key>", pos);
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view key = plist.substr(pos, end - pos);
      pos = end + 6;
      if (depth != 1 || key != "CFBundleIdentifier") continue;
      pos = skipSpaceAndComments(plist, pos);
      if (!plist.substr(pos).starts_with("<string>")) return std::nullopt;
      pos += 8;
      end = plist.find("</string>", pos);
      if (end == std::string_view::npos) return std::nullopt;
      auto identifier = xmlText(plist.substr(pos, end - pos));
      if (!identifier || identifier->empty()) return std::nullopt;
      return identifier;
    }
  }
}

std::string bundleForExecutable(std::string_view executablePath) {
  std::string_view macos = parentOf(executablePath);
  std::string_view contents = parentOf(macos);
  std::string_view bundle = parentOf(contents);
  if (lastComponent(macos) == "MacOS" && lastComponent(contents) == "Contents" && bundleName(bundle)) {
    return std::string(bundle);
  }
  return std::string(macos);
}

std::optional<std::string> bundleExecutable(std::string_view bundlePath) {
  while (bundlePath.size() > 1 && bundlePath.ends_with('/')) bundlePath.remove_suffix(1);
  auto name = bundleName(bundlePath);
  if (!name) return std::nullopt;
  return std::string(bundlePath) + "/Contents/MacOS/" + std::string(*name);
}

std::optional<std::string> LinuxApplications::mainBundlePath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  return bundleForExecutable(std::string_view(buffer, static_cast<std::size_t>(n)));
}

std::optional<std::string> bundleIdentifierOf(std::string_view bundlePath) {
  std::ifstream file(std::string(bundlePath) + "/Contents/Info.plist", std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return bundleIdentifierFromInfoPlist(text.str());
}

std::optional<std::string> LinuxApplications::mainBundleIdentifier() {
  auto bundle = mainBundlePath();
  if (!bundle) return std::nullopt;
  return bundleIdentifierOf(*bundle);
}

void LinuxApplications::openHidden(std::string_view appPath, const std::vector<std::string>& arguments) {
  auto executable = bundleExecutable(appPath);
  if (!executable) return;
  ChildOptions options;
  options.program = *executable;
  options.arguments = arguments;
  // The application must not inherit our sockets or files, and goes on
  // when we end.
  (void)ChildProcess::startDetached(options);
}

}  // namespace orvik
