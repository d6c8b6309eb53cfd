// Fuzz target: the JSON module. The input is read as one document and, with
// a reader of "items" and of the object's first key, element by element; both
// ways must read the same texts, hand over the same elements and keep the
// same rest. Every string of a document that reads is then written under
// each policy and must read back as the policy promises.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "json/json.h"
#include "json/testing/streamed_reading.h"
#include "json/utf8.h"

namespace orvik::fuzz {
namespace {

void checkStreaming(const std::string& bytes, std::string_view key) {
  auto whole = testing::readStreamed(bytes, key, std::string::npos);
  auto streamed = testing::readStreamed(bytes, key, 0);
  require(whole.read == decodeJsonObject(bytes).has_value(), "a reader does not change what reads");
  require(streamed == whole, "element by element reads what one document reads");
}

void checkWriter(std::string_view text) {
  JsonWriter platform(kPlatformJson), repaired(kRepairedJson), bytes(kByteStringJson);
  for (JsonWriter* writer : {&platform, &repaired, &bytes}) writer->beginObject().field("v", text).endObject();
  const bool valid = isValidUtf8(text);
  require(platform.failure().has_value() == !valid, "only text that is not UTF-8 fails");
  if (valid) {
    auto back = decodeJsonObject(platform.text());
    require(back && json::string(back->object(), "v") == text, "text reads back");
  }
  auto repairedBack = decodeJsonObject(repaired.text());
  require(repairedBack && json::string(repairedBack->object(), "v") == decodeUtf8Lossy(text),
          "repaired text reads back repaired");
  auto bytesBack = decodeJsonObject(bytes.text());
  require(bytesBack && json::bytes(bytesBack->object(), "v") == text, "bytes read back as they were");
}

}  // namespace
}  // namespace orvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvik;
  std::string bytes(fuzz::bytesOf(data, size));
  bytes.reserve(bytes.size() + kJsonPadding);
  fuzz::checkStreaming(bytes, "items");
  auto document = decodeJsonObject(bytes);
  if (!document) {
    // The raw input as text of a string, whatever its bytes.
    fuzz::checkWriter(fuzz::bytesOf(data, std::min<std::size_t>(size, 4096)));
    return 0;
  }
  bool first = true;
  for (auto [name, value] : document->object()) {
    if (first) fuzz::checkStreaming(bytes, name);
    first = false;
    std::string_view text;
    if (!value.get_string().get(text)) fuzz::checkWriter(text);
  }
  return 0;
}
