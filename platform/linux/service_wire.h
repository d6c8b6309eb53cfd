// The message format of the Linux file-provider service's two channels (its
// control socket, and the private channel to each extension process): framed
// JSON objects, a small writer for them, and the encoding of byte strings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "platform/error.h"

namespace orvik::wire {

// A message is a 4-byte big-endian length followed by that many bytes of one
// JSON object. Messages are cut off at this size: a page of items or a
// change set of a large store fits many times over, and a broken peer cannot
// make us allocate without bound.
inline constexpr std::size_t kMaxMessage = std::size_t{256} << 20;

// Writes one message to a stream socket, all of it, retrying after EINTR and
// never raising SIGPIPE. REQUIRES: one writer at a time per descriptor.
[[nodiscard]] Status writeMessage(int fd, std::string_view payload);

// What one read of a message may take: at most maxSize bytes (a longer one
// is refused as soon as its header shows it, and tooLong() tells that error
// apart), and, with a deadline, the whole message by then.
struct ReadLimits {
  std::size_t maxSize = kMaxMessage;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Reads one message. Nothing when the peer closed the stream between
// messages; an error when it closed inside one, a read failed (a receive
// time-out, or the deadline, gives EAGAIN) or the length is beyond the
// limit. The buffer grows with the bytes that arrive, never ahead of them to
// the size a header announces, so a peer that promises much and sends little
// costs little.
[[nodiscard]] Result<std::optional<std::string>> readMessage(int fd, const ReadLimits& limits = {});

// Whether an error of readMessage is a message longer than its limit.
[[nodiscard]] bool tooLong(const Error& error);

// Builds one compact JSON object. Keys are ASCII words of our own. Text and
// byte strings go through bytes(): valid UTF-8 is written as a JSON string,
// anything else as {"b64": <base64>}, so that no byte is ever lost or
// replaced on the way (file names from the file system and opaque byte
// strings such as pages, anchors and versions need not be UTF-8).
class Writer {
 public:
  Writer() { out_.push_back('{'); }

  Writer& key(std::string_view name);
  Writer& bytes(std::string_view value);
  Writer& integer(std::int64_t value);
  Writer& boolean(bool value);
  Writer& null();
  // Appends an already encoded JSON value (an object from another Writer).
  Writer& raw(std::string_view json);
  Writer& beginArray();
  Writer& endArray();
  Writer& beginObject();
  Writer& endObject();

  // key + value in one.
  Writer& field(std::string_view name, std::string_view value) { return key(name).bytes(value); }
  Writer& field(std::string_view name, const char* value) { return key(name).bytes(value); }
  Writer& field(std::string_view name, std::int64_t value) { return key(name).integer(value); }
  Writer& field(std::string_view name, bool value) { return key(name).boolean(value); }

  // The finished object.
  [[nodiscard]] std::string finish() &&;

 private:
  void comma();
  std::string out_;
  bool first_ = true;  // nothing written yet at the current nesting level
};

// A decoded message: owns its data. Any thread may read it.
class Message {
 public:
  [[nodiscard]] simdjson::dom::object object() const;

 private:
  friend Result<Message> parseMessage(std::string_view text);
  simdjson::dom::document doc_;
};

// Parses text that must be one JSON object.
[[nodiscard]] Result<Message> parseMessage(std::string_view text);

// Lenient readers: a missing key or a value of another type gives nothing.
// bytes() reads both forms that Writer::bytes writes.
std::optional<std::string> bytes(simdjson::dom::element value);
std::optional<std::string> bytes(simdjson::dom::object object, std::string_view key);
std::optional<std::int64_t> integer(simdjson::dom::object object, std::string_view key);
std::optional<bool> boolean(simdjson::dom::object object, std::string_view key);
std::optional<simdjson::dom::object> object(simdjson::dom::object object, std::string_view key);
std::optional<simdjson::dom::array> array(simdjson::dom::object object, std::string_view key);
bool has(simdjson::dom::object object, std::string_view key);

std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

// Errors cross both channels as {"domain", "code", "userInfo": {key: text}}.
void writeError(Writer& writer, const Error& error);
Error readError(simdjson::dom::object object);

// The error of a channel whose messages cannot be read: the peer is not
// what it should be, or went away in the middle.
Error protocolError(std::string_view what);

}  // namespace orvik::wire
