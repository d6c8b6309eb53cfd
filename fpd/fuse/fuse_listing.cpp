#include <cerrno>
#include <cstring>

#include "fpd/fuse/fuse_calls.h"
#include "fpd/fuse/kernel_names.h"

namespace orvik::fuse {
namespace {

using Listing = FuseFolder::Listing;

Listing* listingOf(const fuse_file_info* fi) {
  return fi != nullptr && fi->fh != 0 ? reinterpret_cast<Listing*>(fi->fh) : nullptr;
}

// The answer to a read of a listing, or none when it would have waited.
std::optional<Answer> listingRead(fuse_req_t req, FuseFolder& at, fuse_ino_t kernelIno, size_t size, off_t offset,
                                  Listing* listing, bool plus, Interruption* interruption) {
  // The reply goes after the lock is let go: once the kernel has it, the
  // folder may be closed and the listing freed on another thread.
  std::vector<char> buffer(size);
  std::size_t used = 0;
  int error = 0;
  [&] {
    std::lock_guard lock(listing->mutex);
    if (offset == 0 || !listing->loaded) {
      std::int64_t ino = at.fromKernel(kernelIno);
      auto children = at.engine().list(ino, interruption);
      if (!children) {
        error = replica::errnoFor(children.error());
        return;
      }
      listing->entries.clear();
      listing->entries.reserve(children->size() + 2);
      Listing::Entry self;
      self.name = ".";
      self.attr.st_ino = kernelIno;
      self.attr.st_mode = S_IFDIR;
      listing->entries.push_back(self);
      self.name = "..";
      listing->entries.push_back(self);
      std::vector<std::string> names;
      names.reserve(children->size());
      for (const auto& child : *children) names.push_back(child.name);
      // A name the kernel cannot show would fail the whole listing: it is
      // shown as a stand-in, and the other entries with it.
      auto shown = shownNames(names);
      for (std::size_t i = 0; i < children->size(); ++i)
        listing->entries.push_back(
            {std::move(shown[i]), attributes(at, (*children)[i]), at.toKernel((*children)[i].ino)});
      listing->loaded = true;
    }
    for (std::size_t i = static_cast<std::size_t>(std::max<off_t>(offset, 0)); i < listing->entries.size(); ++i) {
      const auto& entry = listing->entries[i];
      auto next = static_cast<off_t>(i + 1);
      std::size_t added;
      if (plus) {
        fuse_entry_param e{};
        // The dots are the kernel's own: an entry without a number is not
        // taken as a lookup.
        if (entry.ino != 0) {
          e.ino = entry.ino;
          e.attr_timeout = kCacheSeconds;
          e.entry_timeout = kCacheSeconds;
        }
        e.attr = entry.attr;
        added = fuse_add_direntry_plus(req, buffer.data() + used, size - used, entry.name.c_str(), &e, next);
      } else {
        added = fuse_add_direntry(req, buffer.data() + used, size - used, entry.name.c_str(), &entry.attr, next);
      }
      if (added > size - used) break;
      used += added;
    }
  }();
  if (interruption->wouldHaveWaited()) return std::nullopt;
  return [req, buffer = std::move(buffer), used, error] {
    if (error != 0)
      fuse_reply_err(req, error);
    else
      fuse_reply_buf(req, buffer.data(), used);
  };
}

void readListing(fuse_req_t req, fuse_ino_t kernelIno, size_t size, off_t offset, fuse_file_info* fi, bool plus) {
  auto& at = folder(req);
  auto* listing = listingOf(fi);
  if (listing == nullptr) {
    fuse_reply_err(req, EBADF);
    return;
  }
  // The listing stays until the kernel releases the folder, which it does
  // only once this read is answered.
  serveMayWait(req, [req, &at, kernelIno, size, offset, listing, plus](Interruption* interruption) {
    return listingRead(req, at, kernelIno, size, offset, listing, plus, interruption);
  });
}

}  // namespace

void opOpendir(fuse_req_t req, fuse_ino_t kernelIno, fuse_file_info* fi) {
  auto& at = folder(req);
  auto item = at.engine().item(at.fromKernel(kernelIno));
  if (!item) {
    replyError(req, item.error());
    return;
  }
  if (!item->folder) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  // The kernel keeps a listing that the replica holds in full; one that
  // shows only what is local while the host is away is asked for again.
  bool complete = item->listed || item->state != replica::ItemState::kSynced;
  fi->cache_readdir = complete ? 1 : 0;
  fi->keep_cache = complete ? 1 : 0;
  fi->fh = reinterpret_cast<std::uint64_t>(at.openListing());
  if (fuse_reply_open(req, fi) != 0) {
    at.closeListing(listingOf(fi));
    fi->fh = 0;
  }
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  readListing(req, ino, size, offset, fi, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  readListing(req, ino, size, offset, fi, true);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  if (auto* listing = listingOf(fi)) folder(req).closeListing(listing);
  fi->fh = 0;
  fuse_reply_err(req, 0);
}

}  // namespace orvik::fuse
