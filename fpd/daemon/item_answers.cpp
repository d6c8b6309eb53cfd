/*
 * Turns the presenter's results into the control socket's answers, and a request into the item
 * path the presenter takes. Each answer starts from successWriter(), adds its fields in order and
 * is finished by moving the writer out, after which that writer must not be used.
 */
#include "fpd/daemon/item_answers.h"

#include "fpd/daemon/control_answers.h"

namespace orvik::fpd {

DomainPresenter::ItemPath itemPathOf(simdjson::dom::object request) {
  return {wire::bytes(request, "path").value_or(""), wire::bytes(request, "cwd").value_or("")};
}

std::string statesAnswer(const DomainPresenter::States& states) {
  wire::Writer writer = successWriter();
  writer.key("items").beginArray();
  for (const auto& item : states.items) {
    writer.beginObject().field("path", item.path).field("state", item.state);
    if (!item.reason.empty()) writer.field("reason", item.reason);
    if (item.folder) writer.field("folder", true);
    // Left out for folders rather than sent as 0, which would read as an empty file.
    if (!item.folder) writer.key("size").integer(item.size);
    if (item.kept) writer.field("kept", true);
    // Written only when false, so a client must take a missing "listed" as true.
    if (!item.listed) writer.field("listed", false);
    writer.endObject();
  }
  writer.endArray();
  if (states.summary) {
    writer.key("summary").beginObject();
    // State names become keys beside "bytesWaiting", so no state may bear that name. Three synced
    // items and 512 bytes waiting give {"synced": 3, "bytesWaiting": 512}.
    for (const auto& [state, count] : states.summary->counts) writer.key(state).integer(count);
    writer.key("bytesWaiting").integer(states.summary->bytesWaiting).endObject();
  }
  return std::move(writer).finish();
}

std::string evictedAnswer(const DomainPresenter::Evicted& evicted) {
  wire::Writer writer = successWriter();
  writer.key("evicted").integer(evicted.files).key("bytes").integer(evicted.bytes);
  writer.key("notEvicted").beginArray();
  for (const auto& left : evicted.notEvicted)
    writer.beginObject().field("path", left.path).field("reason", left.reason).endObject();
  writer.endArray();
  return std::move(writer).finish();
}

std::string keptAnswer(const DomainPresenter::Kept& kept) {
  wire::Writer writer = successWriter();
  writer.field("path", kept.path).key("toDownload").integer(kept.toDownload);
  return std::move(writer).finish();
}

}  // namespace orvik::fpd
