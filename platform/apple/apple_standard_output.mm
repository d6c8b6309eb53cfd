#include "platform/apple/apple_standard_output.h"

#include <Foundation/Foundation.h>

#include "platform/apple/foundation_values.h"

namespace orvik::apple {

void FileHandleStandardOutput::write(std::string_view bytes) {
  [[NSFileHandle fileHandleWithStandardOutput] writeData:platformData(bytes)];
}

}  // namespace orvik::apple
