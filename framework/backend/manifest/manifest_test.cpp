/*
 * Tests manifest reading, checking and rewriting through parse_manifest, read_manifest_file,
 * read_manifest_object, validate_manifest, ensure_dev_manifest and serialize_manifest, plus
 * StrictJson::end_of. Parameterized tables feed manifest text and compare either the entry that
 * remains or a piece of the error. Other tests plant files in temporary folders and compare exact
 * errors and file contents. These include links, hard links, files others can write, oversize
 * files and files owned by another account. Cases that could exhaust memory or block run through
 * runs_within under a memory cap.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

#include "manifest/manifest_json.h"
#include "testing/files.h"
#include "testing/memory_cap.h"
#include "testing/scoped.h"

namespace velkor::manifest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using velkor::test::TempDir;

void write(const fs::path& path, std::string_view text) {
  // Binary mode writes the bytes unchanged; the temporary stream truncates and closes the file at
  // the end of the statement.
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string with_name(std::string_view members) {
  // with_name("") gives {"name":"demo"} and with_name(R"("x":1)") gives {"name":"demo","x":1}; the
  // comma is added only when members is non-empty.
  return std::string(R"({"name":"demo")") + (members.empty() ? "" : ",") + std::string(members) +
         "}";
}

TEST(ManifestReadTest, NameOnlyReadsWithDefaultsAndPasses) {
  auto manifest = parse_manifest(R"({"name": "demo"})");
  ASSERT_TRUE(manifest) << manifest.error();
  ManifestFile expected;
  expected.name = "demo";
  // A manifest holding only a name must equal a default ManifestFile with that name, so every
  // other field has a default.
  EXPECT_EQ(*manifest, expected);
  EXPECT_TRUE(validate_manifest(*manifest));
}

// The unknown member is ignored, an entry string becomes a one-element vector, and a null
// parameters stays null.
TEST(ManifestReadTest, ReadsEveryKey) {
  auto manifest = parse_manifest(R"({
    "name": "demo", "version": "1.2.0", "description": "d", "author": "a", "icon": "./icon.png",
    "entry": "./libdemo.so", "subscribe": ["GROUP_AT_MESSAGE_CREATE"],
    "capabilities": ["send", "kv"], "persist": true, "settings_ui": "ui/index.html",
    "tools": [{"name": "echo", "description": "says it back", "parameters": {"type": "object"}},
              {"name": "ping", "parameters": null}],
    "unknown": {"anything": [1, 2, 3]}
  })");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, "1.2.0");
  EXPECT_EQ(manifest->icon, "./icon.png");
  EXPECT_EQ(manifest->entry, std::vector<std::string>{"./libdemo.so"});
  EXPECT_EQ(manifest->capabilities, (std::vector<std::string>{"send", "kv"}));
  EXPECT_TRUE(manifest->persist);
  ASSERT_EQ(manifest->tools.size(), 2u);
  EXPECT_EQ(manifest->tools[0].parameters, json({{"type", "object"}}));
  EXPECT_TRUE(manifest->tools[1].parameters.is_null());
  EXPECT_TRUE(validate_manifest(*manifest));
}

// Each case: manifest text, and either the one entry file it resolves to ("" = none) or a piece
// of the error text.
struct ReadCase {
  std::string label;
  std::string text;
  bool ok;
  std::string expect;  // resolved entry when ok, else a piece of the error
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }
};

class ManifestReadCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ManifestReadCases, ReadsOrFails) {
  const ReadCase& c = GetParam();
  auto manifest = parse_manifest(c.text);
  if (c.ok) {
    ASSERT_TRUE(manifest) << manifest.error();
    // An ok case must leave at most one entry file, compared as "" when none remains.
    std::string entry = manifest->entry.empty() ? "" : manifest->entry.front();
    EXPECT_LE(manifest->entry.size(), 1u);
    EXPECT_EQ(entry, c.expect);
  } else {
    ASSERT_FALSE(manifest) << "read a manifest from " << c.text;
    EXPECT_NE(manifest.error().find(c.expect), std::string::npos) << manifest.error();
    // Every read fault, whether syntax, type or path, must carry a line and column.
    EXPECT_NE(manifest.error().find(" at line "), std::string::npos) << manifest.error();
  }
}

// The entry map cases pin the choice order: "linux" wins over "*", "*" is used otherwise, and a
// map with only "windows" leaves no entry. Relative paths are checked with "\\" treated as a
// separator too, as in entry_map_parent.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestReadCases,
    ::testing::Values(
        // Entry forms and their reduction for this system.
        ReadCase{"entry_string", with_name(R"("entry":"./a.so")"), true, "./a.so"},
        ReadCase{"entry_null", with_name(R"("entry":null)"), true, ""},
        ReadCase{"entry_array_first", with_name(R"("entry":["x.so","y.so"])"), true, "x.so"},
        ReadCase{"entry_array_empty", with_name(R"("entry":[])"), true, ""},
        ReadCase{"entry_map_linux_only", with_name(R"("entry":{"linux":"l.so"})"), true, "l.so"},
        ReadCase{"entry_map_star_only", with_name(R"("entry":{"*":"any.so"})"), true, "any.so"},
        ReadCase{"entry_map_windows_only", with_name(R"("entry":{"windows":"a.dll"})"), true, ""},
        ReadCase{"entry_map_linux_over_star",
                 with_name(R"("entry":{"*":"any.so","linux":"l.so","windows":"w.dll"})"), true,
                 "l.so"},
        ReadCase{"entry_map_windows_and_star", with_name(R"("entry":{"windows":"w","*":"s"})"),
                 true, "s"},
        ReadCase{"entry_nested_relative", with_name(R"("entry":"./lib/../lib/x.so")"), false,
                 "entry 必须是应用目录内的相对路径: ./lib/../lib/x.so"},
        ReadCase{"entry_array_second_number", with_name(R"("entry":["x.so",1])"), false,
                 "entry 数组元素必须为字符串"},
        ReadCase{"entry_map_value_number", with_name(R"("entry":{"linux":3})"), false,
                 "entry.linux 必须为字符串"},
        ReadCase{"entry_number", with_name(R"("entry":5)"), false,
                 "entry 形态非法（支持字符串/数组/平台映射）"},
        ReadCase{"entry_bool", with_name(R"("entry":true)"), false,
                 "entry 形态非法（支持字符串/数组/平台映射）"},
        // An entry must stay inside the app folder.
        ReadCase{"entry_absolute", with_name(R"("entry":"/usr/lib/evil.so")"), false,
                 "entry 必须是应用目录内的相对路径: /usr/lib/evil.so"},
        ReadCase{"entry_parent", with_name(R"("entry":["../other/evil.so"])"), false,
                 "entry 必须是应用目录内的相对路径"},
        ReadCase{"entry_map_parent", with_name(R"("entry":{"*":"a\\..\\..\\x.so"})"), false,
                 "entry 必须是应用目录内的相对路径"},
        // Null is refused everywhere except entry and parameters.
        ReadCase{"null_name", R"({"name":null})", false, "invalid type: null, expected a string"},
        ReadCase{"null_version", with_name(R"("version":null)"), false, "invalid type: null"},
        ReadCase{"null_icon", with_name(R"("icon":null)"), false, "invalid type: null"},
        ReadCase{"null_subscribe", with_name(R"("subscribe":null)"), false, "invalid type: null"},
        ReadCase{"null_capability_item", with_name(R"("capabilities":["kv",null])"), false,
                 "invalid type: null, expected a string"},
        ReadCase{"null_persist", with_name(R"("persist":null)"), false,
                 "invalid type: null, expected a boolean"},
        ReadCase{"null_settings_ui", with_name(R"("settings_ui":null)"), false,
                 "invalid type: null"},
        ReadCase{"null_tools", with_name(R"("tools":null)"), false, "invalid type: null"},
        ReadCase{"null_tool_name", with_name(R"("tools":[{"name":null}])"), false,
                 "invalid type: null"},
        ReadCase{"null_tool_description", with_name(R"("tools":[{"name":"t","description":null}])"),
                 false, "invalid type: null"},
        ReadCase{"null_parameters", with_name(R"("tools":[{"name":"t","parameters":null}])"), true,
                 ""},
        // Other type faults.
        ReadCase{"name_number", R"({"name":7})", false, "invalid type: integer, expected a string"},
        ReadCase{"persist_string", with_name(R"("persist":"true")"), false, "expected a boolean"},
        ReadCase{"tools_object", with_name(R"("tools":{"name":"t"})"), false,
                 "invalid type: object"},
        ReadCase{"tool_not_object", with_name(R"("tools":["t"])"), false, "invalid type: string"},
        ReadCase{"tool_without_name", with_name(R"("tools":[{"description":"d"}])"), false,
                 "missing field `name`"},
        ReadCase{"missing_name", R"({"version":"1"})", false, "missing field `name`"},
        ReadCase{"top_level_array", R"(["name"])", false, "invalid type: array"},
        // Duplicate keys.
        ReadCase{"duplicate_top", R"({"name":"a","name":"b"})", false, "duplicate field `name`"},
        ReadCase{"duplicate_unknown", with_name(R"("x":1,"x":2)"), false, "duplicate field `x`"},
        ReadCase{"duplicate_in_tool", with_name(R"("tools":[{"name":"a","name":"b"}])"), false,
                 "duplicate field `name`"},
        ReadCase{"duplicate_in_entry_map", with_name(R"("entry":{"linux":"a","linux":"b"})"), false,
                 "duplicate field `linux`"},
        // Malformed text.
        ReadCase{"syntax", R"({"name":"a",})", false, "parse error"},
        ReadCase{"trailing_content", R"({"name":"a"} {})", false, "parse error"},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF{\"name\":\"a\"}", false, "byte-order mark"},
        ReadCase{"empty_text", "", false, "parse error"}),
    [](const auto& info) { return info.param.label; });

TEST(ManifestReadTest, FaultsCarryTheirLine) {
  auto manifest = parse_manifest("{\n  \"name\": \"a\",\n  \"name\": \"b\"\n}");
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error(), "duplicate field `name` at line 3 column 8");

  manifest = parse_manifest("{\n  \"name\": \"a\",\n\n  \"persist\": 1\n}");
  ASSERT_FALSE(manifest);
  // In `  "persist": 1` the digit sits at column 14, so a type fault names the end of the
  // offending value.
  EXPECT_EQ(manifest.error(), "invalid type: integer, expected a boolean at line 4 column 14");
}

TEST(ManifestReadTest, NestingIsBounded) {
  auto nested = [](int depth) {
    return with_name(R"("x":)" + std::string(depth, '[') + std::string(depth, ']'));
  };
  // 127 arrays inside the manifest object make 128 open containers, exactly kMaxJsonDepth.
  EXPECT_TRUE(parse_manifest(nested(127)));  // 128 levels with the manifest object
  auto deep = parse_manifest(nested(128));
  ASSERT_FALSE(deep);
  // The 128th bracket, after {"name":"demo","x": and 127 others.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 147");
}

// Where values end, looked up by JSON pointer: members by key (escaped as pointers escape
// them), elements by index; anything not recorded falls back to the end of the root.
TEST(StrictJsonTest, NamesWhereValuesEnd) {
  const std::string text =
      "{\"a\": [1,\n"
      "  {\"b/c\": \"x\", \"t~\": true}],\n"
      " \"d\": {\"e\": {\"f\": {\"g\": null}}},\n"
      " \"h\": [[[[[0]]]]]}\n";
  auto doc = parse_strict_json(text);
  ASSERT_TRUE(doc) << doc.error();
  struct Case {
    std::string pointer;
    std::size_t line;
    std::size_t column;
  };
  // Containers end at their closing bracket, strings at their closing quote, true at its final e,
  // and numbers at their last digit. "/d/e/f/g" is at depth 4 and recorded, while "/h/0/0/0/0" at
  // depth 5 falls back to the root's end at 4,18. "/a/1/b/c" splits into the keys b and c, so it
  // matches nothing.
  const Case cases[] = {
      {"", 4, 18},          {"/a", 2, 27},         {"/a/0", 1, 8},      {"/a/1", 2, 26},
      {"/a/1/b~1c", 2, 13}, {"/a/1/t~0", 2, 25},   {"/d/e/f/g", 3, 28}, {"/d/e/f", 3, 29},
      {"/h/0/0/0", 4, 14},  {"/h/0/0/0/0", 4, 18}, {"/a/2", 4, 18},     {"/a/x", 4, 18},
      {"/missing", 4, 18},  {"/a/1/b/c", 4, 18},   {"a", 4, 18},
  };
  for (const auto& c : cases) {
    const TextPosition at = doc->end_of(c.pointer);
    EXPECT_EQ(std::pair(at.line, at.column), std::pair(c.line, c.column)) << c.pointer;
  }
}

// A manifest of 1 MiB holding one long key over a long array: reading it takes memory in
// proportion to its size (it once took memory in proportion to key length times elements,
// about 125 GB here).
TEST(StrictJsonTest, LongKeyOverManyValuesReadsInLinearMemory) {
  // The size is 13 + 491,520 for the key, + 3, + 539,999 for 270,000 ones and commas, + 2, giving
  // 1,031,537 bytes, under the 1,048,576 checked next.
  std::string text = R"({"name":"a",")" + std::string(480 * 1024, 'k') + R"(":[)";
  for (int i = 0; i < 270'000; ++i) text += i == 0 ? "1" : ",1";
  text += "]}";
  ASSERT_LE(text.size(), std::size_t{1} << 20);
  // The read must finish within 256 MiB and still produce the name.
  EXPECT_TRUE(velkor::test::runs_within(std::size_t{256} << 20, [&] {
    auto manifest = parse_manifest(text);
    return manifest && manifest->name == "a";
  }));
  // An error below that key still names its place.
  const std::string faulty = R"({"name":"a",")" + std::string(1000, 'k') + R"(":[1,1],)" + "\n" +
                             R"("tools":[{"name":1}]})";
  auto manifest = parse_manifest(faulty);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error(), "invalid type: integer, expected a string at line 2 column 18");
}

TEST(ManifestReadTest, ReadsFromFolderAndReportsMissingFile) {
  TempDir dir;
  // A folder with no manifest.json must fail with an error naming the file.
  auto missing = read_manifest_file(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("manifest.json"), std::string::npos) << missing.error();

  write(dir.path() / "manifest.json", R"({"name":"demo","entry":{"linux":"libdemo.so"}})");
  auto manifest = read_manifest_file(dir.path());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->entry, std::vector<std::string>{"libdemo.so"});
}

// What another process may leave as manifest.json: each is refused at once, in little memory,
// and a manifest of exactly the cap still reads.
TEST(ManifestReadTest, RefusesFilesThatAreNotSmallRegularFilesWithoutWaitingOnThem) {
  // Each read runs under a 64 MiB cap. alarm(30) ends a read that blocks, such as on a device or
  // pipe, with SIGALRM rather than letting it hang the suite.
  const auto read_in_child = [](const fs::path& folder, std::string_view label,
                                std::string_view error_end) {
    // A child bounded in memory and time: reading must neither fill the one nor use up the other.
    return velkor::test::runs_within(std::size_t{64} << 20, [&] {
      ::alarm(30);
      const auto read = read_manifest_file(folder);
      const std::string seen = read ? "a manifest named " + read->name : read.error();
      // An empty error_end asks for a successful read named demo; otherwise the error must end
      // with error_end.
      const bool as_wanted =
          error_end.empty() ? read && read->name == "demo" : !read && seen.ends_with(error_end);
      if (!as_wanted) {
        std::fprintf(stderr, "%s: read gave \"%s\"\n", std::string(label).c_str(), seen.c_str());
      }
      return as_wanted;
    });
  };
  for (const auto& planted : velkor::test::planted_files()) {
    TempDir dir;
    planted.plant(dir.path() / "manifest.json");
    // Oversized plants expect the cap message naming 262144 bytes, an endless device expects the
    // symlink message, and every other kind expects the not-a-regular-file message.
    const char* error_end = planted.too_large() ? "manifest.json: 超过 262144B 上限"
                            : planted.kind == velkor::test::PlantedFile::Kind::kEndlessDevice
                                ? "manifest.json: 是符号链接，不跟随"
                                : "manifest.json: 不是普通文件";
    EXPECT_TRUE(read_in_child(dir.path(), planted.label, error_end)) << planted.label;
  }
  const std::string name = R"({"name":"demo"})";
  for (const auto& [label, size, error_end] :
       std::vector<std::tuple<std::string, std::size_t, std::string>>{
           {"one byte over the cap", kMaxManifestBytes + 1, "manifest.json: 超过 262144B 上限"},
           {"exactly the cap", kMaxManifestBytes, ""}}) {
    TempDir dir;
    // The name is padded with trailing spaces to exactly size bytes, so the cap is tested at its
    // edge: the cap itself reads, and one byte more is refused.
    write(dir.path() / "manifest.json", name + std::string(size - name.size(), ' '));
    EXPECT_TRUE(read_in_child(dir.path(), label, error_end)) << label;
  }
}

// Only the program's own manifest is read: a link at its name is not followed (what it leads to
// never shows in an error), and a file others can write, or with another name, is not read.
TEST(ManifestReadTest, ReadsOnlyTheProgramsOwnManifest) {
  TempDir dir;
  const fs::path secret = dir.path() / "secret.txt";
  // The secret holds unterminated JSON that is readable only by its owner. If a link were
  // followed, the read would fail with a different, parse-related error instead of the exact one
  // compared below.
  write(secret, "{\"root-only words\"");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  struct Case {
    const char* label;
    std::function<void(const fs::path& manifest)> plant;
    std::string error_end;  // after "<manifest>: "
  };
  const Case cases[] = {
      {"a link", [&](const fs::path& m) { fs::create_symlink(secret, m); }, "是符号链接，不跟随"},
      {"a hard link", [&](const fs::path& m) { fs::create_hard_link(secret, m); },
       "有其他硬链接的文件"},
      {"open to all",
       [&](const fs::path& m) {
         write(m, R"({"name":"demo"})");
         ASSERT_EQ(::chmod(m.c_str(), 0666), 0);
       },
       "其他用户可写的文件，请运行 chmod go-w {manifest}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = dir.path() / c.label;
    fs::create_directory(folder);
    const fs::path manifest = folder / "manifest.json";
    c.plant(manifest);
    std::string error_end = c.error_end;
    if (const auto at = error_end.find("{manifest}"); at != std::string::npos) {
      // 10 is the length of "{manifest}", which is replaced by the quoted manifest path.
      error_end.replace(at, 10, "'" + manifest.string() + "'");
    }
    const auto read = read_manifest_file(folder);
    ASSERT_FALSE(read) << "read " << read->name;
    EXPECT_EQ(read.error(), manifest.string() + ": " + error_end);
    const auto object = read_manifest_object(folder);
    ASSERT_FALSE(object) << object->dump();
    // read_manifest_object reports the same fault as read_manifest_file, behind one more prefix.
    EXPECT_EQ(object.error(), "读取清单失败: " + manifest.string() + ": " + error_end);
  }
}

// The manifest of a developer folder of another account is neither read nor rewritten, whatever
// it holds or leads to.
TEST(DevManifestTest, AFolderOfAnotherAccountIsNeitherReadNorWritten) {
  // Handing the folder to uid 65534 needs chown rights.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  TempDir dir;
  const fs::path secret = dir.path() / "secret.txt";
  write(secret, "{\"root-only words\"");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  struct Case {
    const char* label;
    std::function<void(const fs::path& manifest)> plant;
  };
  const Case cases[] = {
      {"their manifest", [](const fs::path& m) { write(m, R"({"name":"old"})"); }},
      {"their link to a root-only file", [&](const fs::path& m) { fs::create_symlink(secret, m); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = dir.path() / "theirs";
    fs::remove_all(folder);
    fs::create_directory(folder);
    const fs::path manifest = folder / "manifest.json";
    c.plant(manifest);
    // lchown changes the owner of the link itself, leaving the secret it points at owned by root.
    ASSERT_EQ(::lchown(manifest.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    struct stat before {};
    ASSERT_EQ(::lstat(manifest.c_str(), &before), 0);

    const auto ensured = ensure_dev_manifest(folder, "theirs");
    ASSERT_FALSE(ensured) << "the manifest was taken for the program's own";
    EXPECT_EQ(ensured.error(),
              "应用代码目录不属于本程序: " + folder.string() + ": 其他用户的目录（uid=65534）");
    struct stat after {};
    ASSERT_EQ(::lstat(manifest.c_str(), &after), 0);
    // A rewrite through a replacement file would show as a new inode, so an equal st_ino means the
    // file was left alone.
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten";
    EXPECT_EQ(after.st_uid, 65534u);
  }
}

struct ValidateCase {
  std::string label;
  std::string members;  // added to {"name":"demo"}, or a whole manifest when it starts with '{'
  std::string error;    // "" when the manifest passes
  friend void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.label; }
};

class ManifestValidateCases : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ManifestValidateCases, ChecksInOrder) {
  const ValidateCase& c = GetParam();
  // A member list starting with '{' is used as the whole manifest, so cases can test the name
  // itself.
  auto manifest = parse_manifest(c.members.starts_with('{') ? c.members : with_name(c.members));
  ASSERT_TRUE(manifest) << manifest.error();
  auto result = validate_manifest(*manifest);
  if (c.error.empty()) {
    EXPECT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

std::string chinese(int n) {
  std::string out;
  // Each "字" is three UTF-8 bytes, so chinese(500) is 1500 bytes but 500 characters. The
  // description limit counts characters: 500 passes and 501 fails.
  for (int i = 0; i < n; ++i) out += "字";
  return out;
}

std::string tool(std::string_view name, std::string_view extra = "") {
  // tool("x") gives {"name":"x"}, and extra is inserted before the closing brace, as in tool("t",
  // R"(,"description":"d")").
  return R"({"name":")" + std::string(name) + "\"" + std::string(extra) + "}";
}

// Names are trimmed before they are checked, including the ideographic space U+3000. Tool names
// are trimmed before both the 64-character check and the duplicate check, so " x" repeats "x". The
// .html check ignores case, and a bare ".html" passes. In first_failure_wins, subscribe is checked
// before capabilities and settings_ui.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestValidateCases,
    ::testing::Values(
        ValidateCase{"blank_name", R"({"name":"   "})", "应用名为空"},
        ValidateCase{"ideographic_space_name", "{\"name\":\"\u3000\"}", "应用名为空"},
        ValidateCase{"name_with_slash", R"({"name":"a/b"})",
                     "应用名非法（不得含路径分隔符、冒号、控制字符或仅由点组成）: a/b"},
        ValidateCase{"name_only_dots", R"({"name":".."})",
                     "应用名非法（不得含路径分隔符、冒号、控制字符或仅由点组成）: .."},
        ValidateCase{"name_with_colon", R"({"name":"c:x"})",
                     "应用名非法（不得含路径分隔符、冒号、控制字符或仅由点组成）: c:x"},
        ValidateCase{"subscribe_known",
                     R"("subscribe":["C2C_MESSAGE_CREATE","GROUP_JOIN_REQUEST"])", ""},
        ValidateCase{"subscribe_lower_case", R"("subscribe":["c2c_message_create"])",
                     "未知订阅事件: c2c_message_create"},
        ValidateCase{"subscribe_unspecified", R"("subscribe":["EVENT_TYPE_UNSPECIFIED"])",
                     "未知订阅事件: EVENT_TYPE_UNSPECIFIED"},
        ValidateCase{"capability_unknown", R"("capabilities":["kv","net"])",
                     "未知能力组: net（合法值: send, media, recall, kv, guild, admin）"},
        ValidateCase{"ui_parent", R"("settings_ui":"ui/../page.html")",
                     "settings_ui 必须是应用目录内的相对路径: ui/../page.html"},
        ValidateCase{"ui_backslash_parent", R"("settings_ui":"ui\\..\\page.html")",
                     "settings_ui 必须是应用目录内的相对路径: ui\\..\\page.html"},
        ValidateCase{"ui_absolute", R"("settings_ui":"/page.html")",
                     "settings_ui 必须是应用目录内的相对路径: /page.html"},
        ValidateCase{"ui_backslash_absolute", R"("settings_ui":"\\page.html")",
                     "settings_ui 必须是应用目录内的相对路径: \\page.html"},
        ValidateCase{"ui_drive", R"("settings_ui":"C:page.html")",
                     "settings_ui 必须是应用目录内的相对路径: C:page.html"},
        ValidateCase{"ui_htm", R"("settings_ui":"ui/page.htm")",
                     "settings_ui 必须是单文件 .html（JS/CSS 内联）: ui/page.htm"},
        ValidateCase{"ui_upper_case", R"("settings_ui":"ui/Settings.HTML")", ""},
        ValidateCase{"ui_bare_extension", R"("settings_ui":".html")", ""},
        ValidateCase{"tool_inner_space", R"("tools":[)" + tool("a b") + "]",
                     "工具名非法: \"a b\"（≤64 字符，仅字母数字 _-）"},
        ValidateCase{"tool_empty", R"("tools":[)" + tool("  ") + "]",
                     "工具名非法: \"  \"（≤64 字符，仅字母数字 _-）"},
        ValidateCase{"tool_64", R"("tools":[)" + tool(std::string(64, 'x')) + "]", ""},
        ValidateCase{"tool_65", R"("tools":[)" + tool(std::string(65, 'x')) + "]",
                     "工具名非法: \"" + std::string(65, 'x') + "\"（≤64 字符，仅字母数字 _-）"},
        ValidateCase{"tool_duplicate_after_trim",
                     R"("tools":[)" + tool("x") + "," + tool(" x") + "]", "工具名清单内重复: x"},
        ValidateCase{"tool_trimmed_name_passes", R"("tools":[)" + tool("  a_b-1  ") + "]", ""},
        ValidateCase{"tool_description_500",
                     R"("tools":[)" + tool("t", R"(,"description":")" + chinese(500) + "\"") + "]",
                     ""},
        ValidateCase{"tool_description_501",
                     R"("tools":[)" + tool("t", R"(,"description":")" + chinese(501) + "\"") + "]",
                     "工具 t 描述 ≤500 字符"},
        ValidateCase{"tool_parameters_array",
                     R"("tools":[)" + tool("t", R"(,"parameters":[])") + "]",
                     "工具 t parameters 须为 JSON Schema object"},
        // The first failing check decides.
        ValidateCase{"first_failure_wins",
                     R"("subscribe":["nope"],"capabilities":["net"],"settings_ui":"/x")",
                     "未知订阅事件: nope"}),
    [](const auto& info) { return info.param.label; });

TEST(DevManifestTest, WritesDefaultManifestWhenMissing) {
  TempDir dir;
  ASSERT_TRUE(ensure_dev_manifest(dir.path(), "demo"));
  // The default manifest is written with keys in sorted order and two-space indentation, and it
  // must itself read and pass validation.
  EXPECT_EQ(read(dir.path() / "manifest.json"), R"({
  "author": "",
  "capabilities": [],
  "description": "",
  "entry": [
    "./app.demo.velkor.so"
  ],
  "icon": "",
  "name": "demo",
  "subscribe": [],
  "version": "0.1.0-dev"
})");
  auto manifest = read_manifest_file(dir.path());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_TRUE(validate_manifest(*manifest));
}

TEST(DevManifestTest, LeavesMatchingManifestUntouched) {
  TempDir dir;
  const std::string text = R"({ "name": "demo",   "odd": 1 })";
  write(dir.path() / "manifest.json", text);
  ASSERT_TRUE(ensure_dev_manifest(dir.path(), "demo"));
  // When the name already matches, the bytes stay exactly as written, odd spacing and unknown key
  // included.
  EXPECT_EQ(read(dir.path() / "manifest.json"), text);
}

TEST(DevManifestTest, RenamesKeepingUnknownKeys) {
  TempDir dir;
  write(dir.path() / "manifest.json", R"({"zeta":{"b":1},"name":"old","entry":"x.so"})");
  ASSERT_TRUE(ensure_dev_manifest(dir.path(), "demo"));
  // A rename rewrites the whole file with sorted, indented keys, keeping unknown members and the
  // entry in its original string form.
  EXPECT_EQ(read(dir.path() / "manifest.json"), R"({
  "entry": "x.so",
  "name": "demo",
  "zeta": {
    "b": 1
  }
})");
}

// A manifest that reads within the cap but whose indented form would not: the rename is
// refused and the file stays as it was, readable; written, it could never be read again.
TEST(DevManifestTest, RenameThatWouldWriteAnUnreadableManifestIsRefused) {
  TempDir dir;
  std::string text = R"({"name":"old","zeta":[)";
  while (text.size() + 8 < kMaxManifestBytes) text += "[0],";
  text += "[0]]}";
  ASSERT_LE(text.size(), kMaxManifestBytes);
  write(dir.path() / "manifest.json", text);
  ASSERT_TRUE(read_manifest_file(dir.path())) << "the manifest must read before the rename";

  auto renamed = ensure_dev_manifest(dir.path(), "demo");
  ASSERT_FALSE(renamed) << "wrote " << read(dir.path() / "manifest.json").size() << " bytes";
  EXPECT_TRUE(renamed.error().starts_with("清单序列化失败: 写出 ")) << renamed.error();
  EXPECT_TRUE(renamed.error().ends_with(" 字节，超过 262144B 上限")) << renamed.error();
  // The refused rename must leave the original bytes in place.
  EXPECT_EQ(read(dir.path() / "manifest.json"), text);
  auto object = read_manifest_object(dir.path());
  ASSERT_TRUE(object) << object.error();
  // serialize_manifest itself refuses the indented form, while a one-member object still
  // serializes.
  EXPECT_TRUE(serialize_manifest(*object).error().starts_with("写出 "));
  EXPECT_TRUE(serialize_manifest({{"name", "demo"}}));
}

TEST(DevManifestTest, TopLevelFormsOtherThanObject) {
  TempDir dir;
  write(dir.path() / "manifest.json", "[1]");
  auto result = ensure_dev_manifest(dir.path(), "demo");
  ASSERT_FALSE(result);
  // A top-level array is refused, naming its type, and the file is not touched.
  EXPECT_EQ(result.error(), "清单解析失败: 顶层须为 JSON 对象，实为 array");
  EXPECT_EQ(read(dir.path() / "manifest.json"), "[1]");

  write(dir.path() / "manifest.json", "{oops");
  result = ensure_dev_manifest(dir.path(), "demo");
  ASSERT_FALSE(result);
  // The reader's own description of the fault follows.
  EXPECT_TRUE(result.error().starts_with("清单解析失败: ")) << result.error();

  write(dir.path() / "manifest.json", "null");
  ASSERT_TRUE(ensure_dev_manifest(dir.path(), "demo"));
  // A top-level null is treated as an empty object and rewritten with only the name.
  EXPECT_EQ(read(dir.path() / "manifest.json"), "{\n  \"name\": \"demo\"\n}");
}

TEST(DevManifestTest, ReportsUnreadableAndUnwritableFiles) {
  TempDir dir;
  // A directory at the manifest's name exists but fails as a read.
  fs::create_directory(dir.path() / "manifest.json");  // exists, cannot be read as a file
  auto result = ensure_dev_manifest(dir.path(), "demo");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("读取清单失败: ")) << result.error();

  auto missing = ensure_dev_manifest(dir.path() / "no-such-folder", "demo");
  ASSERT_FALSE(missing);
  // A missing folder gets past reading and fails only at the write-back.
  EXPECT_TRUE(missing.error().starts_with("清单写回失败: ")) << missing.error();

  auto bad_name = ensure_dev_manifest(dir.path() / "no-such-folder", "\xFF");
  ASSERT_FALSE(bad_name);
  // "\xFF" is not valid UTF-8. The error is about serialization even though the folder is missing,
  // so serialization happens before the write is attempted.
  EXPECT_TRUE(bad_name.error().starts_with("清单序列化失败: ")) << bad_name.error();
}

}  // namespace
}  // namespace velkor::manifest
