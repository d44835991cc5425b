/*
 * Exercises the package-format helpers with GoogleTest: package path checks, manifest head checks,
 * signed-text layout, version comparison, cache-folder naming, signature block serialisation and
 * parsing, and the display text of each error kind. Table cases run as parameterised suites named
 * by their labels. Path errors are compared whole, manifest errors by detail prefix and
 * signature-block errors by substring, so each assertion binds only that much of the text.
 */
#include "vkp/format.h"

#include <gtest/gtest.h>

namespace velkor::vkp {
namespace {

// One path row: when ok is true, result is the expected normalised path; otherwise it is the
// detail that PackageError::format must wrap.
struct PathCase {
  std::string label;
  std::string name;
  std::string result;  // the package path, or the Format text
  bool ok;
  // Makes GoogleTest print only the label for a failing row instead of dumping the struct's bytes.
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.label; }
};

class PackagePathCases : public ::testing::TestWithParam<PathCase> {};

TEST_P(PackagePathCases, NormalisesOrRefuses) {
  const PathCase& c = GetParam();
  auto path = check_package_path(c.name);
  if (c.ok) {
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, c.result);
  } else {
    // The streamed *path is evaluated only when the assertion fails, that is, when a path was
    // returned.
    ASSERT_FALSE(path) << *path;
    // Compares whole errors, so both the kind and the exact detail must match.
    EXPECT_EQ(path.error(), PackageError::format(c.result));
  }
}

// Labels become test names through the generator below, so each must be unique and a valid
// identifier. The rows show that trimming also removes U+3000 and a trailing tab, and that a digit
// before a colon is not taken as a drive. With two faults, the first bad segment from the left
// decides the error (empty_before_dot versus dot_before_empty). In messages TAB, LF, CR and NUL
// appear escaped, while the C1 control U+0085 is refused but printed as is.
INSTANTIATE_TEST_SUITE_P(
    Table, PackagePathCases,
    ::testing::Values(
        PathCase{"plain", "lib/app.so", "lib/app.so", true},
        PathCase{"one_character", "a", "a", true},
        PathCase{"trimmed", " \u3000lib/a.so\t", "lib/a.so", true},
        PathCase{"digit_colon", "1:x", "1:x", true},
        PathCase{"dots_inside_names", "a/..b/c..", "a/..b/c..", true},
        PathCase{"empty", "  ", "包内路径为空", false},
        PathCase{"absolute", "/etc/passwd", "包内路径不得为绝对路径: /etc/passwd", false},
        PathCase{"leading_backslash", "\\a\\b", "包内路径不得为绝对路径: \\a\\b", false},
        PathCase{"inner_backslash", "a\\b", "包内路径必须使用正斜杠: a\\b", false},
        PathCase{"drive", "C:/x", "包内路径不得含盘符: C:/x", false},
        PathCase{"trailing_slash", "a/b/", "包内路径不得含空段: a/b/", false},
        PathCase{"double_slash", "a//b", "包内路径不得含空段: a//b", false},
        PathCase{"leading_dot", "./a", "包内路径不得含 ./.. 段: ./a", false},
        PathCase{"parent", "a/../b", "包内路径不得含 ./.. 段: a/../b", false},
        PathCase{"empty_before_dot", "a//../b", "包内路径不得含空段: a//../b", false},
        PathCase{"dot_before_empty", "a/..//b", "包内路径不得含 ./.. 段: a/..//b", false},
        // A TAB, CR or LF inside a path would let one signed line pass for several.
        PathCase{"tab", "a\tb", "包内路径不得含控制字符: a\\tb", false},
        PathCase{"line_feed", "a\nb", "包内路径不得含控制字符: a\\nb", false},
        PathCase{"carriage_return", "a\rb", "包内路径不得含控制字符: a\\rb", false},
        PathCase{"nul", std::string("a\0b", 3), "包内路径不得含控制字符: a\\x00b", false},
        PathCase{"c1_control", "a\u0085b", "包内路径不得含控制字符: a\u0085b", false}),
    [](const auto& info) { return info.param.label; });

// One manifest row; error is the expected start of the detail.
struct ManifestCase {
  std::string label;
  std::string text;
  std::string error;  // "" when it passes
  friend void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.label; }
};

class PackageManifestCases : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(PackageManifestCases, ChecksPackageKeys) {
  const ManifestCase& c = GetParam();
  auto head = check_package_manifest(c.text);
  if (c.error.empty()) {
    EXPECT_TRUE(head) << head.error().display();
  } else {
    ASSERT_FALSE(head);
    // Even JSON syntax and depth failures must come back as format errors, not as JSON errors.
    EXPECT_EQ(head.error().kind, PackageError::Kind::kFormat);
    // Only a prefix is checked, so the parser's own text after it may vary.
    EXPECT_TRUE(head.error().detail.starts_with(c.error)) << head.error().detail;
  }
}

// too_deep nests 128 arrays inside the object, which must hit the parser's recursion limit. Names
// are trimmed before the check (" . " fails as "."), a name that is not a string counts as
// missing, and control characters in a refused name are escaped in the message. Of the format
// rows, only the integers 0 and 2 are refused; a string, negative or fractional format, or a vkp
// that is not an object, passes.
INSTANTIATE_TEST_SUITE_P(
    Table, PackageManifestCases,
    ::testing::Values(ManifestCase{"minimal", R"({"name":"demo"})", ""},
                      ManifestCase{"not_json", "{", "manifest.json 解析失败: "},
                      ManifestCase{"trailing", R"({"name":"demo"} x)", "manifest.json 解析失败: "},
                      ManifestCase{"too_deep",
                                   R"({"name":"d","x":)" + std::string(128, '[') +
                                       std::string(128, ']') + "}",
                                   "manifest.json 解析失败: recursion limit exceeded"},
                      ManifestCase{"array", R"(["name"])", "manifest 缺少 name"},
                      ManifestCase{"name_number", R"({"name":1})", "manifest 缺少 name"},
                      ManifestCase{"name_dot", R"({"name":" . "})", R"(非法应用名: ".")"},
                      ManifestCase{"name_dotdot", R"({"name":".."})", R"(非法应用名: "..")"},
                      ManifestCase{"name_slash", R"({"name":"a/b"})", R"(非法应用名: "a/b")"},
                      ManifestCase{"name_backslash", R"({"name":"a\\b"})", R"(非法应用名: "a\\b")"},
                      ManifestCase{"name_blank", R"({"name":"  "})", R"(非法应用名: "")"},
                      ManifestCase{"name_control", R"({"name":"a/\u001b[2J\nx"})",
                                   R"(非法应用名: "a/\u{1b}[2J\nx")"},
                      ManifestCase{"entry_number", R"({"name":"d","entry":1})",
                                   "entry 形态非法（支持字符串/数组/平台映射）"},
                      ManifestCase{"entry_array_bad", R"({"name":"d","entry":["a",2]})",
                                   "entry 数组元素必须为字符串"},
                      ManifestCase{"entry_outside", R"({"name":"d","entry":{"linux":"../x.so"}})",
                                   "entry 必须是应用目录内的相对路径: ../x.so"},
                      ManifestCase{"entry_absolute", R"({"name":"d","entry":"/lib/x.so"})",
                                   "entry 必须是应用目录内的相对路径: /lib/x.so"},
                      ManifestCase{"format_two", R"({"name":"d","vkp":{"format":2}})",
                                   "不支持的包格式版本: 2（当前支持 1）"},
                      ManifestCase{"format_zero", R"({"name":"d","vkp":{"format":0}})",
                                   "不支持的包格式版本: 0（当前支持 1）"},
                      ManifestCase{"format_one", R"({"name":"d","vkp":{"format":1}})", ""},
                      ManifestCase{"format_string", R"({"name":"d","vkp":{"format":"2"}})", ""},
                      ManifestCase{"format_negative", R"({"name":"d","vkp":{"format":-1}})", ""},
                      ManifestCase{"format_fraction", R"({"name":"d","vkp":{"format":1.5}})", ""},
                      ManifestCase{"vkp_not_object", R"({"name":"d","vkp":[]})", ""}),
    [](const auto& info) { return info.param.label; });

// Name, version and min_framework come back trimmed, and an entry platform map is kept as a
// ManifestEntryMap.
TEST(PackageManifestTest, ReadsTheHead) {
  auto head = check_package_manifest(
      R"({"name":" demo ","version":" 1.2.3 ","entry":{"linux":"a.so"},
          "vkp":{"format":1,"min_framework":" 1.0.3 "}})");
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(head->name, "demo");
  EXPECT_EQ(head->version, "1.2.3");
  EXPECT_EQ(head->min_framework, "1.0.3");
  EXPECT_EQ(head->format, 1u);
  EXPECT_EQ(head->entry, manifest::ManifestEntry(manifest::ManifestEntryMap{{"linux", "a.so"}}));

  // A version that is not a string reads as empty, a blank min_framework as absent, and a missing
  // entry as the default ManifestEntry.
  head = check_package_manifest(R"({"name":"demo","version":7,"vkp":{"min_framework":"  "}})");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->version, "");
  EXPECT_EQ(head->min_framework, std::nullopt);
  EXPECT_EQ(head->entry, manifest::ManifestEntry());
}

// The signed text is the line vkp-sig-1, then the manifest hash, then one path TAB hash line per
// file, each line ending in a newline.
TEST(SignedTextTest, LayoutAndOrder) {
  EXPECT_EQ(build_signed_text("m", {}), "vkp-sig-1\nm\n");
  const std::vector<FileHash> files = {{"b", "2"}, {"a", "9"}, {"a", "1"}, {"B", "0"}};
  // Lines are sorted by path, then by hash, comparing bytes: upper-case B sorts before a, and the
  // two a lines order 1 before 9.
  EXPECT_EQ(build_signed_text("m", files), "vkp-sig-1\nm\nB\t0\na\t1\na\t9\nb\t2\n");
  EXPECT_EQ(files.front().path, "b");  // the caller's list keeps its order
}

// version_at_least(a, b) is true when version a meets requirement b.
TEST(VersionTest, ComparesTriples) {
  struct Case {
    std::string a, b;
    bool at_least;
  };
  // Parts compare as numbers, so 1.0.4 is below 1.0.10. Missing parts count as zero (1.0), and a
  // fourth part or a -beta suffix does not raise the requirement. Surrounding spaces and a leading
  // plus on each part are accepted. An empty requirement, or one that cannot be read, such as an
  // overflowing part or letters, is treated as met.
  for (const auto& c : std::vector<Case>{{"1.0.4", "1.0.10", false},
                                         {"1.0.4", "1.0.4", true},
                                         {"1.0.4", "", true},
                                         {"1.0.4", "1.0.4-beta", true},
                                         {"1.0.4", "1.0.5", false},
                                         {"1.0.4", "1.0", true},
                                         {"2", "1.9.9", true},
                                         {"1.0.4", "+1.+0.+4", true},
                                         {"1.0.4", "1.0.4.9", true},
                                         {"1.0.4", " 1.0.5 ", false},
                                         {"1.0.4", "1.0.99999999999999999999999", true},
                                         {"0.9", "x.y.z", true}}) {
    EXPECT_EQ(version_at_least(c.a, c.b), c.at_least) << c.a << " vs " << c.b;
  }
}

// The cache folder is apps/.vkp-cache/<stem>, using only the file name's stem, so any directory
// part, even ../, is dropped.
TEST(CacheDirTest, FolderOfAPackageFile) {
  const std::filesystem::path apps = "/r/apps";
  const std::string stem_rule =
      ".vkp 文件名 stem 非法（仅允许字母数字与 . _ -，≤128 字符，不得以 . 开头）: ";
  struct Case {
    std::string file, expected;  // expected: the folder, or the error
  };
  // The rows pin the stem limits: 128 characters pass and 129 fail, and a leading dot or a space
  // fails. An empty name and one that is not UTF-8 get a separate error quoting the whole input.
  const Case cases[] = {
      {"Demo_1.vkp", "/r/apps/.vkp-cache/Demo_1"},
      {"/elsewhere/demo-1.2.0.vkp", "/r/apps/.vkp-cache/demo-1.2.0"},
      {std::string(128, 'a') + ".vkp", "/r/apps/.vkp-cache/" + std::string(128, 'a')},
      {".hidden.vkp", stem_rule + ".hidden"},
      {std::string(129, 'a') + ".vkp", stem_rule + std::string(129, 'a')},
      {"my demo.vkp", stem_rule + "my demo"},
      {"../x.vkp", "/r/apps/.vkp-cache/x"},
      {"", "非法 .vkp 文件名: "},
      {"\xff.vkp", "非法 .vkp 文件名: \xff.vkp"},
  };
  for (const auto& c : cases) {
    auto got = cache_dir_for_package(apps, c.file);
    // expected holds the folder when a result is wanted and the error text otherwise, so one
    // comparison covers both.
    EXPECT_EQ(got ? got->string() : got.error(), c.expected) << c.file;
  }
}

TEST(CacheDirTest, StemRule) {
  const std::string stem_error =
      ".vkp 文件名 stem 非法（仅允许字母数字与 . _ -，≤128 字符，不得以 . 开头）: ";
  EXPECT_EQ(cache_dir_for_package("/apps", "/apps/Demo_1.vkp").value(),
            std::filesystem::path("/apps/.vkp-cache/Demo_1"));
  EXPECT_EQ(cache_dir_for_package("/apps", "/apps/demo-1.2.0.vkp").value(),
            std::filesystem::path("/apps/.vkp-cache/demo-1.2.0"));
  EXPECT_EQ(cache_dir_for_package("/apps", "/apps/.hidden.vkp").error(), stem_error + ".hidden");
  EXPECT_EQ(cache_dir_for_package("/apps", "/apps/a b.vkp").error(), stem_error + "a b");
  EXPECT_TRUE(cache_dir_for_package("/apps", "/apps/" + std::string(128, 'x') + ".vkp"));
  EXPECT_EQ(cache_dir_for_package("/apps", "/apps/" + std::string(129, 'x') + ".vkp").error(),
            stem_error + std::string(129, 'x'));
  // A path ending in a slash has no file name and is refused with the whole input quoted.
  EXPECT_EQ(cache_dir_for_package("/apps", "/apps/").error(), "非法 .vkp 文件名: /apps/");
  EXPECT_EQ(cache_dir_for_package("/apps", "/apps/\xFF.vkp").error(),
            "非法 .vkp 文件名: /apps/\xFF.vkp");
}

// Serialisation writes fields in declaration order with two-space indentation, and parsing that
// text gives back an equal block, negative signed_at included.
TEST(SignatureBlockTest, RoundTripsInFieldOrder) {
  SignatureBlock block{"ed25519", "0123456789abcdef", "PK", -5, "m", {{"a", "1"}}, "S"};
  auto text = serialize_signature_block(block);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "algorithm": "ed25519",
  "key_id": "0123456789abcdef",
  "pubkey": "PK",
  "signed_at": -5,
  "manifest_sha256": "m",
  "files": [
    {
      "path": "a",
      "sha256": "1"
    }
  ],
  "signature": "S"
})");
  auto parsed = parse_signature_block(*text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, block);
}

TEST(SignatureBlockTest, RefusesMalformedBlocks) {
  const std::string good_files = R"("files":[{"path":"a","sha256":"1"}])";
  // Builds a block with every field except signed_at; extra goes after signature, so it can add
  // signed_at, repeat a key or add an unknown one.
  auto block = [&](std::string_view extra, std::string_view files) {
    return R"({"algorithm":"ed25519","key_id":"k","pubkey":"p","manifest_sha256":"m",)" +
           std::string(files) + R"(,"signature":"s")" + std::string(extra) + "}";
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // An unknown key passes. Each of these is refused: a missing, fractional or out-of-range
  // signed_at (one past the int64 maximum), a repeated key, a file without sha256, files given as
  // an object, a control character in a path, and a null field.
  for (const auto& c : std::vector<Case>{
           {block(R"(,"signed_at":1,"extra":true)", good_files), ""},
           {block("", good_files), "missing field `signed_at`"},
           {block(R"(,"signed_at":1.5)", good_files), "invalid type: number"},
           {block(R"(,"signed_at":9223372036854775808)", good_files), "invalid type: integer"},
           {block(R"(,"signed_at":1,"key_id":"x")", good_files), "duplicate field `key_id`"},
           {block(R"(,"signed_at":1)", R"("files":[{"path":"a"}])"), "missing field `sha256`"},
           {block(R"(,"signed_at":1)", R"("files":{})"), "invalid type: object"},
           {block(R"(,"signed_at":1)", R"("files":[{"path":"a\tb","sha256":"1"}])"),
            "control character in `path`"},
           {R"({"algorithm":null})", "invalid type: null"},
       }) {
    auto parsed = parse_signature_block(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.text;
      // Only a substring is checked, since the parser surrounds it with its own text.
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
    }
  }
}

// Each kind displays with its own fixed prefix; bad_signature takes no detail.
TEST(PackageErrorTest, DisplayTexts) {
  EXPECT_EQ(PackageError::io("x").display(), "IO 错误: x");
  EXPECT_EQ(PackageError::zip("x").display(), "zip 包损坏: x");
  EXPECT_EQ(PackageError::json("x").display(), "JSON 解析失败: x");
  EXPECT_EQ(PackageError::format("包内路径为空").display(), "包格式错误: 包内路径为空");
  EXPECT_EQ(PackageError::untrusted_signer("k").display(), "签名者密钥不在信任库: k");
  EXPECT_EQ(PackageError::bad_signature().display(), "签名校验失败");
  EXPECT_EQ(PackageError::tampered("a").display(), "文件被篡改: a");
  EXPECT_EQ(PackageError::limit_exceeded("x").display(), "超出解包限制: x");
}

}  // namespace
}  // namespace velkor::vkp
