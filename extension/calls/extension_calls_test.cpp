/*
 * Checks that the blocking calls give up on an extension that never answers. The silent extension
 * takes each call and returns at once, keeping the completions of lookups and creations instead of
 * running them. Bounds of 50 and 60 ms, set through the watches, end the two waits early, and both
 * calls must then report the same error. The kept completions are run last, when the calls that
 * handed them over have already returned.
 */
#include "extension/calls/extension_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "fpd/wire/item_codec.h"
#include "platform/file_provider_error_codes.h"

namespace orvik::extension_calls {
namespace {

// An extension that takes every call and never completes one; it keeps the
// completions, so that one may come after the caller gave up.
class SilentExtension final : public ReplicatedExtension {
 public:
  void invalidate() override {}
  ProgressRef item(const ItemIdentifier&, const FileProviderRequest&, ItemCompletion done) override {
    std::lock_guard lock(mutex_);
    // Kept, not called: the caller has nothing left to wait for but its bound.
    items_.push_back(std::move(done));
    return std::make_shared<Progress>(1);
  }
  ProgressRef fetchContents(const ItemIdentifier&, const std::optional<FileProviderItemVersion>&,
                            const FileProviderRequest&, FetchCompletion) override {
    return std::make_shared<Progress>(1);
  }
  ProgressRef createItem(FileProviderItemRef, FileProviderItemFields, std::optional<std::string>,
                         FileProviderCreateItemOptions, const FileProviderRequest&, ItemChangeCompletion done) override {
    std::lock_guard lock(mutex_);
    changes_.push_back(std::move(done));
    return std::make_shared<Progress>(1);
  }
  ProgressRef modifyItem(FileProviderItemRef, FileProviderItemVersion, FileProviderItemFields,
                         std::optional<std::string>, FileProviderModifyItemOptions, const FileProviderRequest&,
                         ItemChangeCompletion) override {
    return std::make_shared<Progress>(1);
  }
  ProgressRef deleteItem(const ItemIdentifier&, FileProviderItemVersion, FileProviderDeleteItemOptions,
                         const FileProviderRequest&, DeleteCompletion) override {
    return std::make_shared<Progress>(1);
  }
  Result<std::shared_ptr<FileProviderEnumerator>> enumerator(const ItemIdentifier&,
                                                             const FileProviderRequest&) override {
    // Fails at once instead of staying silent, since an enumerator is a return value and there is
    // no completion to hold back.
    return std::unexpected(fileProviderError(NSFileProviderErrorNoSuchItem));
  }

  // Completes everything it holds, late.
  void completeAll() {
    std::lock_guard lock(mutex_);
    for (auto& done : items_) done(nullptr, fileProviderError(NSFileProviderErrorNoSuchItem));
    for (auto& done : changes_) done(nullptr, 0, false, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::vector<ItemCompletion> items_;
  std::vector<ItemChangeCompletion> changes_;
};

TEST(ExtensionCallsTest, ACallWhoseCompletionDoesNotComeEndsWithinItsBoundAsHostAway) {
  SilentExtension extension;
  Watch bounded;
  bounded.limit = std::chrono::milliseconds(50);
  int ticks = 0;
  // Several 10 ms ticks fit into the 60 ms, but the test asks for only one, as a loaded machine
  // may wake the waiting thread late.
  Watch ticking{std::chrono::milliseconds(10), [&](const ProgressRef&) { ++ticks; }, std::chrono::milliseconds(60)};
  auto start = std::chrono::steady_clock::now();
  auto looked = lookUp(realRuntime(), extension, "x", bounded);
  auto made = create(realRuntime(), extension, std::make_shared<wire::WireItem>(), std::nullopt, ticking);
  // The bounds add up to 110 ms. Ten seconds leaves room for a slow machine and is still far below
  // the 180 s of kCallLimit, so an ignored limit would show.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(looked.error);
  EXPECT_EQ(*looked.error, notAnswered());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), notAnswered());
  EXPECT_EQ(made.error().code, NSFileProviderErrorServerUnreachable);
  EXPECT_GE(ticks, 1) << "a watched call reports while it waits";
  extension.completeAll();  // too late: goes nowhere
}

}  // namespace
}  // namespace orvik::extension_calls
