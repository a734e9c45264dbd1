/*
 * Sizes a string from the length of the opened stream and fills it with one read, so bytes
 * appended after the size was taken are left out.
 */
#include "platform/whole_file.h"

#include <cstdint>
#include <string>

#include "util/errors.h"

namespace vandrel {

std::string ReadWholeFile(Platform& platform, const std::string& path) {
  auto stream = platform.OpenFile(path, OpenMode::kRead);
  std::string data;
  int64_t size = stream->Size();
  if (size < 0) throw StreamError("Stream read error");
  data.resize(static_cast<size_t>(size));
  stream->ReadBuffer(data.data(), size);
  return data;
}

}  // namespace vandrel
