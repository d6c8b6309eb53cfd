// Tree events as the watch reports them, for the tests of the store's watch.
#pragma once

#include <string>
#include <utility>

#include "host/store/tree_watch.h"

namespace orvik::host {

inline TreeEvent changed(std::string path) { return {TreeEvent::Kind::kChanged, std::move(path), {}}; }
inline TreeEvent writing(std::string path) { return {TreeEvent::Kind::kWriting, std::move(path), {}}; }
inline TreeEvent written(std::string path) { return {TreeEvent::Kind::kWritten, std::move(path), {}}; }
inline TreeEvent tree(std::string path) { return {TreeEvent::Kind::kTree, std::move(path), {}}; }
inline TreeEvent moved(std::string from, std::string to) {
  return {TreeEvent::Kind::kMoved, std::move(to), std::move(from)};
}
inline TreeEvent lost() { return {TreeEvent::Kind::kLost, {}, {}}; }

}  // namespace orvik::host
