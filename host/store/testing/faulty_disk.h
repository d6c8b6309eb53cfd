// A test double of the store's file system: the real disk with chosen
// calls failing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/store/store_disk.h"

namespace orvik::host {

// The real disk with chosen calls failing: fault(call, name) gives the
// errno for a call ("mkdir", "rename", "remove") on a name, or 0 to let the
// real one run.
class FaultyDisk final : public StoreDisk {
 public:
  std::function<int(std::string_view, const std::string&)> fault = [](std::string_view, const std::string&) { return 0; };

  int openFolder(int at, const std::string& name, Descriptor& out) override { return real_.openFolder(at, name, out); }
  int makeFolder(int at, const std::string& name) override {
    if (int err = fault("mkdir", name)) return err;
    return real_.makeFolder(at, name);
  }
  int rename(int fromAt, const std::string& from, int toAt, const std::string& to, bool replace) override {
    if (int err = fault("rename", from)) return err;
    return real_.rename(fromAt, from, toAt, to, replace);
  }
  int removeTree(int at, const std::string& name) override {
    if (int err = fault("remove", name)) return err;
    return real_.removeTree(at, name);
  }
  int exists(int at, const std::string& name) override { return real_.exists(at, name); }
  int sync(int fd) override { return real_.sync(fd); }

 private:
  StoreDisk& real_ = posixStoreDisk();
};

}  // namespace orvik::host
