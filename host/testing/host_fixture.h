// The reference host in process for the tests of its modules: a store, the
// request handler and the server on a real socket in a temporary container,
// driven through the extension's real Channel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "extension/channel/channel.h"
#include "host/client.h"
#include "host/wire/request.h"
#include "host/request_handler.h"
#include "host/server.h"
#include "host/store/store.h"
#include "platform/file_provider_error_codes.h"
#include "platform/posix/posix_socket.h"
#include "tests/support/fakes.h"
#include "tests/support/scripted_host.h"

namespace orvik::host {

inline JsonObject req(std::initializer_list<std::pair<std::string, JsonScalar>> entries) { return JsonObject(entries); }
inline JsonScalar s(std::string_view text) { return std::string(text); }

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { startHost(); }

  // This test process is not the signed extension: unless a test asks for
  // the tool's check, any process of the user is admitted.
  static ServerOptions sameUser() {
    ServerOptions options;
    options.peerCheck = PeerCheck::kSameUser;
    return options;
  }

  void startHost(int pageSize = 4, std::int64_t journalKeep = 100000, ServerOptions extra = sameUser()) {
    StoreOptions options;
    options.directory = storeDir;
    options.pageSize = pageSize;
    options.journalKeep = journalKeep;
    options.trimEvery = 1;
    auto opened = Store::open(options);
    ASSERT_TRUE(opened.has_value()) << hostErrorMessage(opened.error());
    store = std::move(*opened);
    handler = std::make_unique<RequestHandler>(*store, container);
    extra.container = container;
    auto started = Server::start(*handler, extra);
    ASSERT_TRUE(started.has_value()) << started.error().localizedDescription();
    server = std::move(*started);
    // Tokens live in the host's memory: after a restart the channel's old
    // token is refused once, and the next call gets a new one.
    if (channel.token()) {
      auto refused = call(req({{"op", s("anchor")}}));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().code, NSFileProviderErrorNotAuthenticated);
      EXPECT_FALSE(channel.token().has_value());
    }
  }

  void stopHost() {
    server.reset();
    handler.reset();
    store.reset();
  }

  Result<Answer> call(const JsonObject& request) { return channel.call(request, 10); }

  // The answer's "item" record, or a failed test.
  struct Rec {
    std::string id, name, parent, version;
    bool folder = false;
    std::int64_t size = 0;
  };
  static Rec record(simdjson::dom::object object) {
    Rec r;
    r.id = std::string(json::string(object, "id").value_or("?"));
    r.name = std::string(json::string(object, "name").value_or("?"));
    r.parent = std::string(json::string(object, "parent").value_or("?"));
    r.version = std::string(json::string(object, "version").value_or("?"));
    r.folder = json::boolean(object, "folder").value_or(false);
    r.size = json::integer(object, "size").value_or(-1);
    return r;
  }
  Rec item(const JsonObject& request) {
    auto answer = call(request);
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().localizedDescription() + " " +
                                                        [&] {
                                                          auto it = answer.error().userInfo.find(NSLocalizedFailureReasonErrorKey);
                                                          return it == answer.error().userInfo.end() ? std::string() : it->second;
                                                        }());
    if (!answer) return {};
    auto object = json::object(answer->object(), "item");
    EXPECT_TRUE(object.has_value());
    return object ? record(*object) : Rec{};
  }
  std::int64_t errorCode(const JsonObject& request) {
    auto answer = call(request);
    return answer ? 0 : answer.error().code;
  }

  std::string stage(std::string_view contents, std::string_view name = "f.txt") {
    std::string source = dir.path() + "/src-" + std::string(name);
    orvik::testing::writeFile(source, contents);
    auto staged = channel.stage(source);
    EXPECT_TRUE(staged.has_value());
    return staged.value_or("");
  }

  Rec createFile(std::string_view parent, std::string_view name, std::string_view contents) {
    return item(req({{"op", s("create")}, {"parent", s(parent)}, {"name", s(name)}, {"folder", false},
                     {"file", s(stage(contents))}}));
  }
  Rec createFolder(std::string_view parent, std::string_view name) {
    return item(req({{"op", s("create")}, {"parent", s(parent)}, {"name", s(name)}, {"folder", true}}));
  }
  std::string fetch(const std::string& id) {
    auto answer = call(req({{"op", s("fetch")}, {"id", s(id)}}));
    if (!answer) return "<error " + std::to_string(answer.error().code) + ">";
    auto path = json::string(answer->object(), "file");
    return path ? orvik::testing::readFile(std::string(*path)) : "<no file>";
  }
  std::string anchor() {
    auto answer = call(req({{"op", s("anchor")}}));
    EXPECT_TRUE(answer.has_value());
    return answer ? std::string(json::string(answer->object(), "anchor").value_or("")) : "";
  }
  struct ChangeSet {
    std::set<std::string> updated, deleted;
    std::string anchor;
    std::int64_t error = 0;
  };
  ChangeSet changes(const std::string& since) {
    ChangeSet result;
    auto answer = call(req({{"op", s("changes")}, {"anchor", s(since)}}));
    if (!answer) {
      result.error = answer.error().code;
      return result;
    }
    auto updated = json::array(answer->object(), "updated");
    auto deletedIds = json::array(answer->object(), "deleted");
    EXPECT_TRUE(updated && deletedIds);
    if (!updated || !deletedIds) return result;
    for (auto r : *updated) result.updated.insert(record(r.get_object().value()).id);
    for (auto d : *deletedIds) result.deleted.insert(std::string(d.get_string().value()));
    result.anchor = std::string(json::string(answer->object(), "anchor").value_or(""));
    return result;
  }
  // Every page of a listing; between pages `between` runs with the page number.
  std::vector<Rec> listAll(std::string_view id, const std::function<void(int)>& between = {}) {
    std::vector<Rec> all;
    std::int64_t page = 0;
    for (int n = 0; n < 1000; ++n) {
      auto answer = call(req({{"op", s("list")}, {"id", s(id)}, {"page", page}}));
      EXPECT_TRUE(answer.has_value());
      if (!answer) break;
      auto items = json::array(answer->object(), "items");
      EXPECT_TRUE(items.has_value());
      if (!items) break;
      for (auto r : *items) all.push_back(record(r.get_object().value()));
      auto next = json::integer(answer->object(), "next");
      if (!next) break;
      page = *next;
      if (between) between(n);
    }
    return all;
  }
  std::string raw(std::string_view bytes) { return rawExchange(socketPath(), bytes, 5).bytes; }
  std::string socketPath() const { return container + "/fp.sock"; }

  orvik::testing::TempDir dir;
  std::string container = dir.path() + "/c";
  std::string storeDir = dir.path() + "/store";
  orvik::testing::FakeContainers containers{container};
  PosixUnixSockets sockets;
  orvik::testing::FakeApplications applications;
  orvik::testing::FakeClock clock;
  orvik::testing::RecordingManagers managers;
  Channel channel{{containers, sockets, applications, clock, managers}};
  std::unique_ptr<Store> store;
  std::unique_ptr<RequestHandler> handler;
  std::unique_ptr<Server> server;
};

}  // namespace orvik::host
