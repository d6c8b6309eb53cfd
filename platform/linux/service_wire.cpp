#include "platform/linux/service_wire.h"

#include <array>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace orvik::wire {
namespace {

// Reads exactly buffer.size() bytes; 0 when the stream ended before the
// first byte, -1 with errno set on failure or on an end inside the buffer.
int readFully(int fd, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, buffer + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      if (got == 0) return 0;
      errno = EPIPE;
      return -1;
    }
    got += static_cast<std::size_t>(n);
  }
  return 1;
}

}  // namespace

Status writeMessage(int fd, std::string_view payload) {
  if (payload.size() > kMaxMessage) return std::unexpected(protocolError("message too long"));
  auto size = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  frame.push_back(static_cast<char>(size >> 24));
  frame.push_back(static_cast<char>((size >> 16) & 0xFF));
  frame.push_back(static_cast<char>((size >> 8) & 0xFF));
  frame.push_back(static_cast<char>(size & 0xFF));
  frame.append(payload);
  std::string_view rest(frame);
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(posixError(errno, "send"));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::optional<std::string>> readMessage(int fd) {
  std::array<char, 4> header{};
  int got = readFully(fd, header.data(), header.size());
  if (got == 0) return std::optional<std::string>();
  if (got < 0) return std::unexpected(posixError(errno, "recv"));
  std::uint32_t size = 0;
  for (char c : header) size = (size << 8) | static_cast<unsigned char>(c);
  if (size > kMaxMessage) return std::unexpected(protocolError("message too long"));
  std::string payload(size, '\0');
  if (size > 0 && readFully(fd, payload.data(), size) != 1) {
    return std::unexpected(posixError(errno == 0 ? EPIPE : errno, "recv"));
  }
  return std::optional<std::string>(std::move(payload));
}

std::string Writer::finish() && {
  endObject();
  // The wire's policy never fails: every byte string has a form.
  return take();
}

Result<Message> parseMessage(std::string_view text) {
  auto document = decodeJsonObject(text);
  if (!document) return std::unexpected(protocolError("a message is not a JSON object"));
  return std::move(*document);
}

void writeError(JsonWriter& writer, const Error& error) {
  writer.beginObject().field("domain", error.domain).field("code", error.code).key("userInfo").beginObject();
  for (const auto& [key, value] : error.userInfo) writer.field(key, value);
  writer.endObject().endObject();
}

Error readError(simdjson::dom::object object) {
  Error error;
  error.domain = bytes(object, "domain").value_or("");
  error.code = integer(object, "code").value_or(0);
  if (auto info = wire::object(object, "userInfo")) {
    for (auto [key, value] : *info) {
      if (auto text = bytes(value)) error.userInfo.emplace(std::string(key), std::move(*text));
    }
  }
  return error;
}

Error protocolError(std::string_view what) {
  Error error{std::string(NSCocoaErrorDomain), 4864, {}};  // NSPropertyListReadCorruptError's family: bad data
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey),
                         "The file-provider service received a malformed message: " + std::string(what) + ".");
  return error;
}

}  // namespace orvik::wire
