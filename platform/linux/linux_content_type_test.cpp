#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/content_type.h"

namespace orvik {
namespace {

TEST(ContentTypeTest, ExtensionsFindTheirTypesWithoutRegardToCase) {
  struct Case {
    std::string_view extension;
    std::optional<std::string> identifier;
  };
  const Case cases[] = {
      {"jpg", "public.jpeg"},
      {"jpeg", "public.jpeg"},
      {"JPG", "public.jpeg"},
      {"JpEg", "public.jpeg"},
      {"pdf", "com.adobe.pdf"},
      {"txt", "public.plain-text"},
      {"docx", "org.openxmlformats.wordprocessingml.document"},
      {"zip", "public.zip-archive"},
      {"7z", "org.7-zip.7-zip-archive"},
      {"yml", "public.yaml"},
      {"", std::nullopt},
      {"xyzzy", std::nullopt},
      {"jpg ", std::nullopt},
      {std::string_view("pdf\0x", 5), std::nullopt},
  };
  for (const auto& c : cases) {
    auto type = typeForFilenameExtension(c.extension, UTType::data());
    std::optional<std::string> got;
    if (type) got = type->identifier;
    EXPECT_EQ(got, c.identifier) << c.extension;
  }
}

TEST(ContentTypeTest, EveryTypeOfTheTableIsFileContents) {
  const std::string_view extensions[] = {"jpg", "png", "pdf", "txt", "md", "html", "json", "mp3", "mp4", "mov",
                                         "zip", "docx", "xlsx", "pptx", "key", "pages", "numbers", "csv", "py"};
  for (auto extension : extensions) {
    auto type = typeForFilenameExtension(extension, UTType::data());
    ASSERT_TRUE(type.has_value()) << extension;
    EXPECT_TRUE(conformsTo(*type, UTType::data())) << extension;
    EXPECT_FALSE(conformsTo(*type, UTType::folder())) << extension;
    // Conforming to something else than data narrows the lookup.
    EXPECT_EQ(typeForFilenameExtension(extension, UTType::folder()), std::nullopt) << extension;
  }
  EXPECT_EQ(typeForFilenameExtension("jpg", UTType{"public.image"}), UTType{"public.jpeg"});
  EXPECT_EQ(typeForFilenameExtension("txt", UTType{"public.image"}), std::nullopt);
}

TEST(ContentTypeTest, ConformanceFollowsTheTree) {
  EXPECT_TRUE(conformsTo(UTType::folder(), UTType::folder()));
  EXPECT_TRUE(conformsTo(UTType{"public.volume"}, UTType::folder()));
  EXPECT_TRUE(conformsTo(UTType::folder(), UTType{"public.directory"}));
  EXPECT_FALSE(conformsTo(UTType::folder(), UTType::data()));
  EXPECT_FALSE(conformsTo(UTType{"com.apple.package"}, UTType::folder()));
  EXPECT_TRUE(conformsTo(UTType{"public.python-script"}, UTType{"public.plain-text"}));
  EXPECT_TRUE(conformsTo(UTType{"dyn.unknown"}, UTType{"dyn.unknown"}));
  EXPECT_FALSE(conformsTo(UTType{"dyn.unknown"}, UTType::data()));
}

TEST(ContentTypeTest, PathExtensionIsTheTextAfterTheLastDotOfTheLastComponentButNotALeadingOne) {
  struct Case {
    std::string_view path;
    std::string_view extension;
  };
  const Case cases[] = {
      {"report.pdf", "pdf"},
      {"archive.tar.gz", "gz"},
      {"README", ""},
      {"", ""},
      {"file.", ""},
      {".bashrc", ""},
      {"dir/.bashrc", ""},
      {".scratch.tiff", "tiff"},
      {"scratch..tiff", "tiff"},
      {"..", ""},
      {"dir.d/file", ""},
      {"dir/file.txt", "txt"},
      {"dir/file.txt/", "txt"},
      {"photo.JPG", "JPG"},
      {"a.b c", "b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathExtension(c.path), c.extension) << c.path;
}

}  // namespace
}  // namespace orvik
