// The Linux stand-in for the platform's type database: a fixed table of the
// common file types under the platform's own identifiers, and the part of the
// conformance tree that those types need.
#include <algorithm>
#include <array>
#include <string>

#include "platform/content_type.h"

namespace orvik {
namespace {

struct ExtensionEntry {
  std::string_view extension;  // lower case
  std::string_view identifier;
};

// Sorted by extension for the binary search below.
constexpr std::array kExtensions = std::to_array<ExtensionEntry>({
    {"7z", "org.7-zip.7-zip-archive"},
    {"aac", "public.aac-audio"},
    {"aif", "public.aiff-audio"},
    {"aiff", "public.aiff-audio"},
    {"avi", "public.avi"},
    {"bmp", "com.microsoft.bmp"},
    {"bz2", "public.bzip2-archive"},
    {"c", "public.c-source"},
    {"cc", "public.c-plus-plus-source"},
    {"cpp", "public.c-plus-plus-source"},
    {"css", "public.css"},
    {"csv", "public.comma-separated-values-text"},
    {"cxx", "public.c-plus-plus-source"},
    {"doc", "com.microsoft.word.doc"},
    {"docx", "org.openxmlformats.wordprocessingml.document"},
    {"epub", "org.idpf.epub-container"},
    {"flac", "org.xiph.flac"},
    {"gif", "com.compuserve.gif"},
    {"gz", "org.gnu.gnu-zip-archive"},
    {"h", "public.c-header"},
    {"heic", "public.heic"},
    {"hpp", "public.c-plus-plus-header"},
    {"htm", "public.html"},
    {"html", "public.html"},
    {"ics", "com.apple.ical.ics"},
    {"java", "com.sun.java-source"},
    {"jpeg", "public.jpeg"},
    {"jpg", "public.jpeg"},
    {"js", "com.netscape.javascript-source"},
    {"json", "public.json"},
    {"key", "com.apple.keynote.key"},
    {"log", "com.apple.log"},
    {"m4a", "com.apple.m4a-audio"},
    {"m4v", "com.apple.m4v-video"},
    {"markdown", "net.daringfireball.markdown"},
    {"md", "net.daringfireball.markdown"},
    {"mkv", "org.matroska.mkv"},
    {"mov", "com.apple.quicktime-movie"},
    {"mp3", "public.mp3"},
    {"mp4", "public.mpeg-4"},
    {"mpeg", "public.mpeg"},
    {"mpg", "public.mpeg"},
    {"numbers", "com.apple.numbers.numbers"},
    {"odp", "org.oasis-open.opendocument.presentation"},
    {"ods", "org.oasis-open.opendocument.spreadsheet"},
    {"odt", "org.oasis-open.opendocument.text"},
    {"ogg", "org.xiph.ogg"},
    {"pages", "com.apple.pages.pages"},
    {"pdf", "com.adobe.pdf"},
    {"png", "public.png"},
    {"ppt", "com.microsoft.powerpoint.ppt"},
    {"pptx", "org.openxmlformats.presentationml.presentation"},
    {"py", "public.python-script"},
    {"rtf", "public.rtf"},
    {"sh", "public.shell-script"},
    {"svg", "public.svg-image"},
    {"swift", "public.swift-source"},
    {"tar", "public.tar-archive"},
    {"text", "public.plain-text"},
    {"tif", "public.tiff"},
    {"tiff", "public.tiff"},
    {"txt", "public.plain-text"},
    {"vcf", "public.vcard"},
    {"wav", "com.microsoft.waveform-audio"},
    {"webm", "org.webmproject.webm"},
    {"webp", "org.webmproject.webp"},
    {"xls", "com.microsoft.excel.xls"},
    {"xlsx", "org.openxmlformats.spreadsheetml.sheet"},
    {"xml", "public.xml"},
    {"yaml", "public.yaml"},
    {"yml", "public.yaml"},
    {"zip", "public.zip-archive"},
});

struct ParentEntry {
  std::string_view identifier;
  std::string_view parent;
};

// Each type's direct supertypes, as the platform declares them (a type may
// have several). Types of file contents lead to public.data, folders to
// public.folder and public.directory, and everything to public.item.
constexpr std::array kParents = std::to_array<ParentEntry>({
    {"public.data", "public.item"},
    {"public.directory", "public.item"},
    {"public.folder", "public.directory"},
    {"public.volume", "public.folder"},
    {"com.apple.package", "public.directory"},
    {"public.content", "public.item"},
    {"public.composite-content", "public.content"},
    {"public.archive", "public.data"},
    {"public.text", "public.data"},
    {"public.text", "public.content"},
    {"public.plain-text", "public.text"},
    {"public.utf8-plain-text", "public.plain-text"},
    {"public.source-code", "public.plain-text"},
    {"public.script", "public.source-code"},
    {"public.image", "public.data"},
    {"public.image", "public.content"},
    {"public.audiovisual-content", "public.data"},
    {"public.audiovisual-content", "public.content"},
    {"public.movie", "public.audiovisual-content"},
    {"public.video", "public.movie"},
    {"public.audio", "public.audiovisual-content"},
    {"public.presentation", "public.composite-content"},
    {"public.spreadsheet", "public.content"},
    {"com.adobe.pdf", "public.data"},
    {"com.adobe.pdf", "public.composite-content"},
    {"public.jpeg", "public.image"},
    {"public.png", "public.image"},
    {"public.tiff", "public.image"},
    {"public.heic", "public.image"},
    {"com.compuserve.gif", "public.image"},
    {"com.microsoft.bmp", "public.image"},
    {"org.webmproject.webp", "public.image"},
    {"public.svg-image", "public.image"},
    {"public.svg-image", "public.xml"},
    {"public.plain-text", "public.text"},
    {"public.comma-separated-values-text", "public.delimited-values-text"},
    {"public.delimited-values-text", "public.text"},
    {"public.rtf", "public.text"},
    {"public.html", "public.text"},
    {"public.xml", "public.text"},
    {"public.json", "public.text"},
    {"public.yaml", "public.text"},
    {"com.apple.log", "public.plain-text"},
    {"net.daringfireball.markdown", "public.plain-text"},
    {"public.css", "public.source-code"},
    {"public.c-source", "public.source-code"},
    {"public.c-header", "public.source-code"},
    {"public.c-plus-plus-source", "public.source-code"},
    {"public.c-plus-plus-header", "public.source-code"},
    {"com.sun.java-source", "public.source-code"},
    {"public.swift-source", "public.source-code"},
    {"public.python-script", "public.script"},
    {"public.shell-script", "public.script"},
    {"com.netscape.javascript-source", "public.script"},
    {"public.zip-archive", "public.archive"},
    {"org.gnu.gnu-zip-archive", "public.archive"},
    {"public.bzip2-archive", "public.archive"},
    {"public.tar-archive", "public.archive"},
    {"org.7-zip.7-zip-archive", "public.archive"},
    {"public.mp3", "public.audio"},
    {"public.aac-audio", "public.audio"},
    {"public.aiff-audio", "public.audio"},
    {"com.apple.m4a-audio", "public.audio"},
    {"com.microsoft.waveform-audio", "public.audio"},
    {"org.xiph.flac", "public.audio"},
    {"org.xiph.ogg", "public.audiovisual-content"},
    {"public.mpeg-4", "public.movie"},
    {"public.mpeg", "public.movie"},
    {"public.avi", "public.movie"},
    {"com.apple.quicktime-movie", "public.movie"},
    {"com.apple.m4v-video", "public.movie"},
    {"org.matroska.mkv", "public.movie"},
    {"org.webmproject.webm", "public.movie"},
    {"com.microsoft.word.doc", "public.data"},
    {"com.microsoft.word.doc", "public.composite-content"},
    {"org.openxmlformats.wordprocessingml.document", "public.zip-archive"},
    {"org.openxmlformats.wordprocessingml.document", "public.composite-content"},
    {"com.microsoft.excel.xls", "public.data"},
    {"com.microsoft.excel.xls", "public.spreadsheet"},
    {"org.openxmlformats.spreadsheetml.sheet", "public.zip-archive"},
    {"org.openxmlformats.spreadsheetml.sheet", "public.spreadsheet"},
    {"com.microsoft.powerpoint.ppt", "public.data"},
    {"com.microsoft.powerpoint.ppt", "public.presentation"},
    {"org.openxmlformats.presentationml.presentation", "public.zip-archive"},
    {"org.openxmlformats.presentationml.presentation", "public.presentation"},
    {"org.oasis-open.opendocument.text", "public.zip-archive"},
    {"org.oasis-open.opendocument.text", "public.composite-content"},
    {"org.oasis-open.opendocument.spreadsheet", "public.zip-archive"},
    {"org.oasis-open.opendocument.spreadsheet", "public.spreadsheet"},
    {"org.oasis-open.opendocument.presentation", "public.zip-archive"},
    {"org.oasis-open.opendocument.presentation", "public.presentation"},
    {"org.idpf.epub-container", "public.zip-archive"},
    {"org.idpf.epub-container", "public.composite-content"},
    {"com.apple.ical.ics", "public.text"},
    {"public.vcard", "public.text"},
    // The iWork documents are single files in their current format.
    {"com.apple.keynote.key", "public.data"},
    {"com.apple.keynote.key", "public.presentation"},
    {"com.apple.pages.pages", "public.data"},
    {"com.apple.pages.pages", "public.composite-content"},
    {"com.apple.numbers.numbers", "public.data"},
    {"com.apple.numbers.numbers", "public.spreadsheet"},
});

bool conforms(std::string_view type, std::string_view supertype, int depth) {
  if (type == supertype) return true;
  if (depth > 16) return false;  // the tree is shallow; this only guards against a cycle
  for (const auto& entry : kParents) {
    if (entry.identifier == type && conforms(entry.parent, supertype, depth + 1)) return true;
  }
  return false;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<UTType> typeForFilenameExtension(std::string_view extension, const UTType& supertype) {
  if (extension.empty() || extension.size() > 16) return std::nullopt;
  std::string lower(extension);
  std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
  auto found = std::lower_bound(kExtensions.begin(), kExtensions.end(), lower,
                                [](const ExtensionEntry& entry, const std::string& key) { return entry.extension < key; });
  if (found == kExtensions.end() || found->extension != lower) return std::nullopt;
  if (!conforms(found->identifier, supertype.identifier, 0)) return std::nullopt;
  return UTType{std::string(found->identifier)};
}

bool conformsTo(const UTType& type, const UTType& supertype) {
  return conforms(type.identifier, supertype.identifier, 0);
}

std::string_view pathExtension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  auto dot = path.rfind('.');
  // A name whose only dot leads it (".bashrc") is a hidden name without an
  // extension, as the platform has it.
  if (dot == std::string_view::npos || dot == 0) return {};
  return path.substr(dot + 1);
}

}  // namespace orvik
