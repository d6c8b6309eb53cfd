// The host's answers: one compact JSON object per line, written with the JSON
// module's writer under kRepairedJson, so that an answer is always valid JSON
// whatever a file name on disk holds (text that is not UTF-8 gets U+FFFD in
// place of each malformed sequence).
#pragma once

#include <string>
#include <string_view>

#include "json/json_writer.h"

namespace orvik::host {

// {"error":name} or {"error":name,"message":message}.
[[nodiscard]] std::string errorAnswer(std::string_view name, std::string_view message = {});

}  // namespace orvik::host
