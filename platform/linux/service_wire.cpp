#include "platform/linux/service_wire.h"

#include <array>
#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvik::wire {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out += "\\u00";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

constexpr std::string_view kTooLong = "message too long";
// Bytes asked for in one read while a message comes in.
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

// Waits until fd has something to read or the deadline passes; false (with
// errno EAGAIN, as a receive time-out gives) when it passed.
bool awaitReadable(int fd, const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return true;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = EAGAIN;
      return false;
    }
    pollfd ready{fd, POLLIN, 0};
    int n = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Appends exactly `size` bytes to `to`, growing it only by what arrived;
// 0 when the stream ended before the first byte, -1 with errno set on
// failure or on an end inside them.
int readFully(int fd, std::string& to, std::size_t size,
              const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  const std::size_t start = to.size();
  std::size_t got = 0;
  while (got < size) {
    if (!awaitReadable(fd, deadline)) return -1;
    std::size_t want = std::min(size - got, kReadChunk);
    to.resize(start + got + want);
    ssize_t n = ::recv(fd, to.data() + start + got, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) to.resize(start + got);
    if (n < 0) return -1;
    if (n == 0) {
      if (got == 0) return 0;
      errno = EPIPE;
      return -1;
    }
    got += static_cast<std::size_t>(n);
    to.resize(start + got);
  }
  return 1;
}

}  // namespace

Status writeMessage(int fd, std::string_view payload) {
  if (payload.size() > kMaxMessage) return std::unexpected(protocolError(kTooLong));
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

Result<std::optional<std::string>> readMessage(int fd, const ReadLimits& limits) {
  std::string header;
  int got = readFully(fd, header, 4, limits.deadline);
  if (got == 0) return std::optional<std::string>();
  if (got < 0) return std::unexpected(posixError(errno, "recv"));
  std::uint32_t size = 0;
  for (char c : header) size = (size << 8) | static_cast<unsigned char>(c);
  if (size > std::min(limits.maxSize, kMaxMessage)) return std::unexpected(protocolError(kTooLong));
  std::string payload;
  if (size > 0 && readFully(fd, payload, size, limits.deadline) != 1) {
    return std::unexpected(posixError(errno == 0 ? EPIPE : errno, "recv"));
  }
  return std::optional<std::string>(std::move(payload));
}

bool tooLong(const Error& error) { return error == protocolError(kTooLong); }

void Writer::comma() {
  if (!first_) out_.push_back(',');
  first_ = false;
}

Writer& Writer::key(std::string_view name) {
  comma();
  appendString(out_, name);
  out_.push_back(':');
  first_ = true;  // the value that follows needs no comma
  return *this;
}

Writer& Writer::bytes(std::string_view value) {
  comma();
  if (simdjson::validate_utf8(value.data(), value.size())) {
    appendString(out_, value);
  } else {
    out_ += "{\"b64\":";
    appendString(out_, base64Encode(value));
    out_.push_back('}');
  }
  return *this;
}

Writer& Writer::integer(std::int64_t value) {
  comma();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::boolean(bool value) {
  comma();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  comma();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  comma();
  out_ += json;
  return *this;
}

Writer& Writer::beginArray() {
  comma();
  out_.push_back('[');
  first_ = true;
  return *this;
}

Writer& Writer::endArray() {
  out_.push_back(']');
  first_ = false;
  return *this;
}

Writer& Writer::beginObject() {
  comma();
  out_.push_back('{');
  first_ = true;
  return *this;
}

Writer& Writer::endObject() {
  out_.push_back('}');
  first_ = false;
  return *this;
}

std::string Writer::finish() && {
  out_.push_back('}');
  return std::move(out_);
}

simdjson::dom::object Message::object() const {
  simdjson::dom::object result;
  // parseMessage made sure the root is an object.
  if (doc_.root().get_object().get(result) != simdjson::SUCCESS) return {};
  return result;
}

Result<Message> parseMessage(std::string_view text) {
  Message message;
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (parser.parse_into_document(message.doc_, padded).get(root) != simdjson::SUCCESS || !root.is_object()) {
    return std::unexpected(protocolError("a message is not a JSON object"));
  }
  return message;
}

std::optional<std::string> bytes(simdjson::dom::element value) {
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) return std::string(text);
  simdjson::dom::object object;
  if (value.get_object().get(object) == simdjson::SUCCESS) {
    std::string_view encoded;
    if (object["b64"].get_string().get(encoded) == simdjson::SUCCESS) return base64Decode(encoded);
  }
  return std::nullopt;
}

std::optional<std::string> bytes(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::element value;
  if (object[key].get(value) != simdjson::SUCCESS) return std::nullopt;
  return bytes(value);
}

std::optional<std::int64_t> integer(simdjson::dom::object object, std::string_view key) {
  std::int64_t value = 0;
  if (object[key].get_int64().get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

std::optional<bool> boolean(simdjson::dom::object object, std::string_view key) {
  bool value = false;
  if (object[key].get_bool().get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

std::optional<simdjson::dom::object> object(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::object value;
  if (object[key].get_object().get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

std::optional<simdjson::dom::array> array(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::array value;
  if (object[key].get_array().get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

bool has(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::element value;
  return object[key].get(value) == simdjson::SUCCESS && !value.is_null();
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      std::uint32_t digit = 0;
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++padding;
      } else {
        if (padding > 0) return std::nullopt;
        auto pos = kBase64Alphabet.find(c);
        if (pos == std::string_view::npos) return std::nullopt;
        digit = static_cast<std::uint32_t>(pos);
      }
      v = (v << 6) | digit;
    }
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

void writeError(Writer& writer, const Error& error) {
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
