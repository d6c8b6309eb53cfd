// A replicated extension for the service's tests: it runs under the real
// extension main routine, answers from fixed rules without a host, and
// misbehaves on request (an identifier "crash" aborts the process, "hang"
// never completes; a page "many" lists 200,000 files). Byte strings it hands back hold bytes that are not
// UTF-8, so that the tests see them cross the channel unchanged.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "fpd/wire/item_codec.h"
#include "platform/extension_main.h"
#include "platform/file_provider_error_codes.h"
#include "platform/item_identifier.h"

namespace {

using namespace orvik;

// Only the identifier, parent, name and version vary. The rest is fixed, so a test knows it
// beforehand; the size stays 7 whatever contents a call carries.
std::shared_ptr<const wire::WireItem> makeItem(std::string identifier, std::string parent, std::string name,
                                               FileProviderItemVersion version) {
  auto item = std::make_shared<wire::WireItem>();
  item->identifier = std::move(identifier);
  item->parent = std::move(parent);
  item->name = std::move(name);
  item->type = UTType{"public.plain-text"};
  item->caps = NSFileProviderItemCapabilitiesAllowsReading | NSFileProviderItemCapabilitiesAllowsDeleting;
  item->version = std::move(version);
  item->size = 7;
  // The 123456 microseconds past the whole second show whether a fraction of a second survives the
  // channel.
  item->date = Date(std::chrono::microseconds(1700000000123456));
  item->policy = FileProviderContentPolicy::downloadLazily;
  return item;
}

// Blocks the job that runs it for good; the process ends around it.
[[noreturn]] void hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

class FakeEnumerator final : public FileProviderEnumerator {
 public:
  FakeEnumerator(std::string container, WorkQueue& queue) : container_(std::move(container)), queue_(queue) {}
  void invalidate() override {}
  void enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer, FileProviderPage page) override {
    // The job takes copies and not `this`, because the enumerator may be released while the job
    // still waits in the queue.
    queue_.submit([observer, page, container = container_] {
      if (page == "hang") hang();
      if (page == "many") {
        // A folder of 200,000 files in one page, as large as a listing
        // through the service gets.
        FileProviderItemList items;
        for (int i = 0; i < 200000; ++i) {
          std::string name = std::to_string(i);
          // Number 12 becomes identifier "m12", name "file-12.txt" and "12" for both parts of the
          // version.
          items.push_back(makeItem("m" + name, container, "file-" + name + ".txt", {name, name}));
        }
        observer->didEnumerateItems(std::move(items));
        return observer->finishEnumeratingUpToPage(std::nullopt);
      }
      observer->didEnumerateItems({makeItem("a", container, "a.txt", {"1", "1"})});
      observer->didEnumerateItems({makeItem("b", container, "b.txt", {"2", "2"})});
      if (page == "last") return observer->finishEnumeratingUpToPage(std::nullopt);
      // The length 2 is given because the zero byte would otherwise end the literal. Page "x"
      // yields "x" plus the bytes 00 and FE, and following such tokens gives ever longer ones: the
      // listing ends when "last" or "many" is asked for.
      observer->finishEnumeratingUpToPage(page + std::string("\0\xfe", 2));
    });
  }
  void enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer, FileProviderSyncAnchor anchor) override {
    queue_.submit([observer, anchor] {
      if (anchor == "expired")
        return observer->finishEnumeratingWithError(fileProviderError(NSFileProviderErrorSyncAnchorExpired));
      observer->didUpdateItems({makeItem("u", "p", "u.txt", {"3", "3"})});
      observer->didDeleteItemsWithIdentifiers({"gone", "\xff"});
      // Anchor "5" comes back as "5+" with more changes announced, so a caller that keeps
      // following the anchors gets the same two events each time.
      observer->finishEnumeratingChangesUpToSyncAnchor(anchor + "+", true);
    });
  }
  void currentSyncAnchor(SyncAnchorCompletion completion) override {
    // The literal is in two pieces because a hex escape takes as many hex digits as follow: in one
    // piece, the "a" of "anchor" would join the FF.
    queue_.submit([completion] { completion(std::string("\x01\x02\xff" "anchor")); });
  }

 private:
  std::string container_;
  WorkQueue& queue_;
};

// Answers are built from the arguments, so a test can read in them what arrived on this side. The
// item operations run as jobs through async(), while enumerator() answers on the caller's thread.
// The queue is held by reference and must outlive the extension.
class FakeExtension final : public ReplicatedExtension {
 public:
  FakeExtension(FileProviderDomain domain, WorkQueue& queue) : domain_(std::move(domain)), queue_(queue) {}

  void invalidate() override {}

  ProgressRef item(const ItemIdentifier& identifier, const FileProviderRequest&, ItemCompletion done) override {
    return async([identifier, domain = domain_.identifier, done] {
      if (identifier == "crash") std::abort();
      if (identifier == "hang") hang();
      if (identifier == "missing") return done(nullptr, fileProviderError(NSFileProviderErrorNoSuchItem));
      // The parent names the domain the process was made for.
      done(makeItem(identifier, domain, identifier + ".txt", {identifier, std::string("m\xff\0", 3)}), std::nullopt);
    });
  }

  ProgressRef fetchContents(const ItemIdentifier& identifier, const std::optional<FileProviderItemVersion>& version,
                            const FileProviderRequest&, FetchCompletion done) override {
    return async([identifier, version, done] {
      if (identifier == "hang") hang();
      // Both parts of the returned version repeat the content version that was asked for, or say
      // "none" when the call had no version.
      std::string seen = version ? version->contentVersion : std::string("none");
      done("/fetched/" + identifier, makeItem(identifier, "p", identifier, {seen, seen}), std::nullopt);
    });
  }

  ProgressRef createItem(FileProviderItemRef itemTemplate, FileProviderItemFields fields,
                         std::optional<std::string> contents, FileProviderCreateItemOptions, const FileProviderRequest&,
                         ItemChangeCompletion done) override {
    return async([itemTemplate, fields, contents, done] {
      // The version carries the arguments back: contents "abc" with fields 5 give {"abc", "5"}.
      // Empty contents give an empty string, which differs from the "no contents" of an absent
      // value.
      auto item = makeItem("new-" + itemTemplate->filename(), itemTemplate->parentItemIdentifier(),
                           itemTemplate->filename(), {contents.value_or("no contents"), std::to_string(fields)});
      done(item, 0, false, std::nullopt);
    });
  }

  ProgressRef modifyItem(FileProviderItemRef item, FileProviderItemVersion baseVersion,
                         FileProviderItemFields changedFields, std::optional<std::string>,
                         FileProviderModifyItemOptions, const FileProviderRequest&, ItemChangeCompletion done) override {
    return async([item, baseVersion, changedFields, done] {
      // The base version comes back unchanged. Of the changed fields only the contents bit is
      // reported as still pending, so a change of other fields alone gives 0; the flag to fetch
      // the content again is set in both cases.
      done(makeItem(item->itemIdentifier(), item->parentItemIdentifier(), item->filename(), baseVersion),
           changedFields & NSFileProviderItemContents, true, std::nullopt);
    });
  }

  ProgressRef deleteItem(const ItemIdentifier& identifier, FileProviderItemVersion, FileProviderDeleteItemOptions,
                         const FileProviderRequest&, DeleteCompletion done) override {
    return async([identifier, done] {
      if (identifier == "rejected") return done(fileProviderError(NSFileProviderErrorDeletionRejected));
      done(std::nullopt);
    });
  }

  Result<std::shared_ptr<FileProviderEnumerator>> enumerator(const ItemIdentifier& container,
                                                             const FileProviderRequest&) override {
    if (container == NSFileProviderTrashContainerItemIdentifier)
      return std::unexpected(fileProviderError(NSFileProviderErrorNoSuchItem));
    return std::make_shared<FakeEnumerator>(container, queue_);
  }

 private:
  // The work calls its completion before the progress reaches 1 of 1, so an answer can go out
  // ahead of the final progress. An early return inside the work still completes the progress; a
  // job that hangs leaves it at 0.
  ProgressRef async(std::function<void()> work) {
    auto progress = std::make_shared<Progress>(1);
    queue_.submit([work = std::move(work), progress] {
      work();
      progress->setCompletedUnitCount(1);
    });
    return progress;
  }

  FileProviderDomain domain_;
  WorkQueue& queue_;
};

}  // namespace

// The platform lives in this frame for as long as the main routine runs, which keeps the queue
// valid for the extensions that hold a reference to it.
int main(int argc, char** argv) {
  ExtensionPlatform platform = makeExtensionPlatform();
  return NSExtensionMain(argc, argv, [&](FileProviderDomain domain) -> std::unique_ptr<ReplicatedExtension> {
    return std::make_unique<FakeExtension>(std::move(domain), *platform.queue);
  });
}
