/*
 * Turns a user's path into the list of names below a domain's root. This is text work except for
 * one realpath() call on the folder's parent; the item itself is not looked up. domainNames()
 * strips the folder's prefix with within(), in either spelling, and walk() folds what remains into
 * names.
 */
#include "fpd/fuse/item_paths.h"

#include <climits>
#include <cstdlib>

namespace orvik::fuse {
namespace {

// What lies after `folder` in `path`, when path is the folder or lies in it.
bool within(std::string_view path, std::string_view folder, std::string_view& rest) {
  if (folder.empty() || !path.starts_with(folder)) return false;
  std::string_view after = path.substr(folder.size());
  // The match must end at a separator, or "/x/library2" would count as lying in "/x/library".
  if (!after.empty() && after.front() != '/') return false;
  rest = after;
  return true;
}

// Appends the names of a "/"-separated path.
void walk(std::vector<std::string>& names, std::string_view path) {
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.emplace_back(name);
  }
}

}  // namespace

std::string withParentResolved(std::string_view path) {
  auto slash = path.find_last_of('/');
  // With no parent, or only "/", there is nothing to resolve.
  if (slash == std::string_view::npos || slash == 0) return std::string(path);
  char resolved[PATH_MAX];
  if (::realpath(std::string(path.substr(0, slash)).c_str(), resolved) == nullptr) return std::string(path);
  return std::string(resolved) + std::string(path.substr(slash));
}

std::vector<std::string> domainNames(std::string_view path, std::string_view cwd, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  const std::string resolved = withParentResolved(folder);
  auto inFolder = [&](std::string_view candidate, std::string_view& rest) {
    return within(candidate, folder, rest) || within(candidate, resolved, rest);
  };
  std::vector<std::string> names;
  std::string_view rest;
  if (path.starts_with('/')) {
    walk(names, inFolder(path, rest) ? rest : path);
  } else {
    // The working directory's names go first so that ".." can climb them: "../b.txt" from "Docs"
    // gives {"b.txt"}.
    if (inFolder(cwd, rest)) walk(names, rest);
    walk(names, path);
  }
  return names;
}

}  // namespace orvik::fuse
