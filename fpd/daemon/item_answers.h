// The service's answers about the items of a shown domain: their states,
// and what an eviction or a keep did, as the control socket carries them.
#pragma once

#include <string>

#include "fpd/daemon/presenter.h"
#include "fpd/wire/message.h"

namespace orvik::fpd {

// The item path of a request: its "path" (none: the root) and the "cwd" of
// the one who asked.
[[nodiscard]] DomainPresenter::ItemPath itemPathOf(simdjson::dom::object request);

// {"ok": true, "items": [{"path", "state", "reason"?, "folder"?, "size"?,
// "kept"?, "listed"?}], "summary"?: {<state>: count, ..., "bytesWaiting"}}
// ("folder", "kept" only when true, "listed" only when false, "size" for
// files).
[[nodiscard]] std::string statesAnswer(const DomainPresenter::States& states);
// {"ok": true, "evicted": files, "bytes", "notEvicted": [{"path", "reason"}]}
[[nodiscard]] std::string evictedAnswer(const DomainPresenter::Evicted& evicted);
// {"ok": true, "path", "toDownload"}
[[nodiscard]] std::string keptAnswer(const DomainPresenter::Kept& kept);

}  // namespace orvik::fpd
