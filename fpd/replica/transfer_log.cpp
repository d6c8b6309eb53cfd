/*
 * Turns one transfer into log lines, all of which go through logLine. The start line comes from
 * begin(), called by the constructor for a large transfer or by the first tick for a smaller one.
 * It sets reported_, which keeps later ticks from repeating that line and lets end() write the
 * closing one.
 */
#include "fpd/replica/transfer_log.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace orvik::replica {
namespace {

void appendEscaped(std::string& out, unsigned char byte) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
  out += escaped;
}

// Bytes from 0x80 up do not count, so UTF-8 names stay readable.
bool isControl(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

std::string seconds(Clock::Duration elapsed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(elapsed).count());
  return text;
}

}  // namespace

std::string logName(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (isControl(u)) {
      appendEscaped(out, u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Backslashes pass unchanged, so a name already escaped by logName is not escaped twice.
void logLine(const Feedback& feedback, const std::string& line) {
  if (!feedback.log) return;
  std::string clean;
  clean.reserve(line.size());
  for (char c : line) {
    auto u = static_cast<unsigned char>(c);
    if (isControl(u))
      appendEscaped(clean, u);
    else
      clean += c;
  }
  feedback.log(clean);
}

TransferReport::TransferReport(const Feedback& feedback, Clock& clock, std::string what, std::int64_t bytes)
    : feedback_(feedback), clock_(clock), what_(std::move(what)), bytes_(bytes), start_(clock.now()) {
  if (feedback_.log && bytes_ >= feedback_.reportBytes) begin();
}

extension_calls::Watch TransferReport::watch() {
  if (!feedback_.log) return {};
  // The callback captures this, so the report must stay in place while the watch is in use.
  return {feedback_.interval, [this](const ProgressRef& progress) { tick(progress); }, std::nullopt};
}

void TransferReport::tick(const ProgressRef& progress) {
  if (!reported_) begin();
  std::string line = what_ + ": " + seconds(clock_.now() - start_);
  // A total of 0 or less is also skipped here, which keeps the division below valid.
  if (progress && progress->totalUnitCount() > 1) {
    auto total = progress->totalUnitCount();
    // Clamping holds the share within 0 to 100; 3 of 8 units gives 300 / 8, shown as 37%.
    auto done = std::clamp<std::int64_t>(progress->completedUnitCount(), 0, total);
    line += ", " + std::to_string(done * 100 / total) + "%";
  }
  logLine(feedback_, line);
}

void TransferReport::end(const std::optional<Error>& error, std::int64_t bytes) {
  if (!reported_) return;
  auto took = seconds(clock_.now() - start_);
  if (error)
    logLine(feedback_, what_ + " failed after " + took + ": " + error->localizedDescription());
  else
    logLine(feedback_, what_ + " done: " + std::to_string(bytes) + " bytes in " + took);
}

void TransferReport::begin() {
  reported_ = true;
  logLine(feedback_, what_ + " started: " + std::to_string(bytes_) + " bytes");
}

}  // namespace orvik::replica
