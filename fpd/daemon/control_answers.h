// The two shapes of an answer on the service's control socket:
// {"ok": true, ...} and {"ok": false, "error": {...}}.
#pragma once

#include <string>

#include "fpd/wire/message.h"
#include "base/error.h"

namespace orvik::fpd {

// {"ok": true}, open for the answer's fields.
[[nodiscard]] inline wire::Writer successWriter() {
  wire::Writer writer;
  writer.field("ok", true);
  return writer;
}

[[nodiscard]] inline std::string successAnswer() { return std::move(successWriter()).finish(); }

[[nodiscard]] inline std::string failureAnswer(const Error& error) {
  wire::Writer writer;
  writer.field("ok", false).key("error");
  wire::writeError(writer, error);
  return std::move(writer).finish();
}

}  // namespace orvik::fpd
