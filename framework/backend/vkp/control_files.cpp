// Reading the two control files of a package, manifest.json (check_package_manifest) and
// signature.json (parse_signature_block). Both are read before the signature is checked, so
// they are read as a stream into what the package code keeps of them, never into a document:
// memory stays a small multiple of the text whatever its shape (a list of many tiny entries,
// long keys, values nobody reads). They are as strict as every package file: a repeated key in
// any object, nesting deeper than manifest::kMaxJsonDepth, a byte-order mark and content after
// the value are refused before anything else. A repeated key the reader knows is named where it
// stands; any other repeated key is found (by its hash) when its object ends.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_read.h"
#include "core/utf8.h"
#include "manifest/manifest.h"
#include "manifest/manifest_json.h"
#include "vkp/format.h"

namespace velkor::vkp {
namespace {

using core::CountingIterator;
using core::ReadPosition;
using core::TextPosition;
using manifest::at_position;
using nlohmann::json;

// What a reader is told of one value: its type, and its text or number when it has one.
struct Scalar {
  json::value_t type = json::value_t::null;
  std::string* text = nullptr;
  std::optional<std::int64_t> negative = std::nullopt;  // a negative integer
  std::uint64_t unsigned_value = 0;                     // a non-negative integer
};

bool is_integer(json::value_t type) {
  return type == json::value_t::number_integer || type == json::value_t::number_unsigned;
}

// The strict reading both control files share, driven by nlohmann's SAX reader: the open
// containers, each with the place its reader gave it and the keys read in it. `Reader`, the
// derived class, numbers the places and the keys it cares about and is told:
//   place_of(parent place, parent key, is_object) -> the place of a container as it opens;
//   key_of(place, key) -> the number (0 to 31) of a key it reads in an object there, else -1;
//   closed(place)       -> a container there ends, before it is reported as a value;
//   value(parent place, parent key, scalar, end) -> a value has been read whole (a container
//                          once it ended); the root's parent place and key are -1.
template <class Reader>
class StrictStream {
 public:
  explicit StrictStream(const ReadPosition& where) : where_(where) {}

  const std::optional<std::string>& error() const { return error_; }

  bool null() { return scalar({json::value_t::null}); }
  bool boolean(bool) { return scalar({json::value_t::boolean}); }
  // The text reader reports only negative integers here.
  bool number_integer(json::number_integer_t v) {
    return scalar({json::value_t::number_integer, nullptr, v, 0});
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return scalar({json::value_t::number_unsigned, nullptr, std::nullopt, v});
  }
  bool number_float(json::number_float_t, const std::string&) {
    return scalar({json::value_t::number_float});
  }
  bool string(std::string& v) { return scalar({json::value_t::string, &v}); }
  bool binary(json::binary_t&) { return scalar({json::value_t::binary}); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    Frame& top = frames_.back();
    top.key = self().key_of(top.place, key);
    if (top.key < 0) {
      top.other_keys.push_back(std::hash<std::string_view>{}(key));
      return true;
    }
    const auto bit = std::uint32_t{1} << top.key;
    if ((top.seen & bit) != 0) return fail("duplicate field `" + key + "`");
    top.seen |= bit;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) error_ = ex.what();
    return false;
  }

 protected:
  const ReadPosition& where() const { return where_; }

 private:
  struct Frame {
    bool is_object = false;
    int place = 0;
    int key = -1;                              // objects: the reader's key of the next value
    std::uint32_t seen = 0;                    // objects: the reader's keys read so far
    std::vector<std::size_t> other_keys = {};  // objects: hashes of the other keys
  };

  Reader& self() { return static_cast<Reader&>(*this); }

  bool fail(std::string message) {
    error_ = at_position(message, where_.now);
    return false;
  }

  // Where the value just read ends: a number's reader has taken one byte past it.
  TextPosition end_of(json::value_t type) const {
    const bool number = is_integer(type) || type == json::value_t::number_float;
    return number ? where_.before_last : where_.now;
  }

  // Tells the reader of a value read whole, in the container around it.
  void placed(const Scalar& value) {
    if (frames_.empty()) {
      self().value(-1, -1, value, end_of(value.type));
      return;
    }
    Frame& parent = frames_.back();
    self().value(parent.place, parent.key, value, end_of(value.type));
    parent.key = -1;
  }

  bool scalar(const Scalar& value) {
    placed(value);
    return true;
  }

  bool open(bool is_object) {
    if (frames_.size() >= manifest::kMaxJsonDepth) return fail("recursion limit exceeded");
    const int place = frames_.empty()
                          ? self().place_of(-1, -1, is_object)
                          : self().place_of(frames_.back().place, frames_.back().key, is_object);
    frames_.push_back(Frame{.is_object = is_object, .place = place});
    return true;
  }

  bool close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    std::sort(frame.other_keys.begin(), frame.other_keys.end());
    if (std::adjacent_find(frame.other_keys.begin(), frame.other_keys.end()) !=
        frame.other_keys.end()) {
      return fail("duplicate field");
    }
    self().closed(frame.place);
    placed({frame.is_object ? json::value_t::object : json::value_t::array});
    return true;
  }

  const ReadPosition& where_;
  std::vector<Frame> frames_;
  std::optional<std::string> error_;
};

// ---- manifest.json: the keys the package code reads ----

class ManifestReader final : public StrictStream<ManifestReader> {
 public:
  using StrictStream::StrictStream;

  // What was read, checked in the order of check_package_manifest.
  PackageResult<ManifestHead> head() const {
    if (!root_is_object_ || !name_)
      return std::unexpected(PackageError::format("manifest 缺少 name"));
    ManifestHead head;
    head.name = std::string(core::trim_unicode_space(*name_));
    if (head.name.empty() || head.name == "." || head.name == ".." ||
        head.name.find_first_of("/\\") != std::string::npos) {
      return std::unexpected(PackageError::format("非法应用名: " + core::quote_escaped(head.name)));
    }
    head.version = std::string(core::trim_unicode_space(version_));
    if (entry_fault_) return std::unexpected(PackageError::format(*entry_fault_));
    if (bad_map_key_) {
      return std::unexpected(PackageError::format("entry." + *bad_map_key_ + " 必须为字符串"));
    }
    head.entry = entry_;
    if (auto file = manifest::resolve_manifest_entry(head.entry); !file) {
      return std::unexpected(PackageError::format(file.error()));
    }
    if (format_ && *format_ != kPackageFormat) {
      return std::unexpected(
          PackageError::format("不支持的包格式版本: " + std::to_string(*format_) + "（当前支持 " +
                               std::to_string(kPackageFormat) + "）"));
    }
    head.min_framework = min_framework_;
    head.format = kPackageFormat;
    return head;
  }

  int place_of(int parent_place, int parent_key, bool is_object) {
    if (parent_place == -1) return is_object ? kRoot : kOther;
    if (parent_place == kRoot && parent_key == kEntryKey) {
      entry_is_object_ = is_object;
      if (is_object) {
        entry_ = manifest::ManifestEntryMap{};
      } else {
        entry_ = manifest::ManifestEntryList{};
      }
      return kEntry;
    }
    if (parent_place == kRoot && parent_key == kVkpKey && is_object) return kVkp;
    return kOther;
  }

  int key_of(int place, std::string_view key) {
    if (place == kRoot) {
      if (key == "name") return kNameKey;
      if (key == "version") return kVersionKey;
      if (key == "entry") return kEntryKey;
      if (key == "vkp") return kVkpKey;
    } else if (place == kVkp) {
      if (key == "format") return kFormatKey;
      if (key == "min_framework") return kMinFrameworkKey;
    } else if (place == kEntry) {
      entry_key_ = key;  // the map's current key, for the value that follows
    }
    return -1;
  }

  void closed(int) {}

  void value(int parent_place, int parent_key, const Scalar& v, TextPosition) {
    const bool is_text = v.type == json::value_t::string && v.text != nullptr;
    if (parent_place == -1) {
      root_is_object_ = v.type == json::value_t::object;
    } else if (parent_place == kRoot) {
      if (parent_key == kNameKey && is_text) name_ = std::move(*v.text);
      if (parent_key == kVersionKey && is_text) version_ = std::move(*v.text);
      if (parent_key == kEntryKey) entry_value(v);
    } else if (parent_place == kEntry) {
      entry_member(v);
    } else if (parent_place == kVkp) {
      if (parent_key == kFormatKey && v.type == json::value_t::number_unsigned) {
        format_ = v.unsigned_value;
      }
      if (parent_key == kMinFrameworkKey && is_text) {
        std::string trimmed(core::trim_unicode_space(*v.text));
        min_framework_ = trimmed.empty() ? std::nullopt : std::optional(std::move(trimmed));
      }
    }
  }

 private:
  enum Place { kOther, kRoot, kEntry, kVkp };
  enum Key { kNameKey, kVersionKey, kEntryKey, kVkpKey, kFormatKey = 0, kMinFrameworkKey = 1 };

  // The value of `entry` itself (an array or object once it ended).
  void entry_value(const Scalar& v) {
    switch (v.type) {
      case json::value_t::null:
        entry_ = manifest::ManifestEntry{};
        break;
      case json::value_t::string:
        entry_ = manifest::ManifestEntryList{std::move(*v.text)};
        break;
      case json::value_t::array:
      case json::value_t::object:
        break;  // read element by element
      default:
        entry_fault_ = std::string(manifest::kEntryBadForm);
    }
  }

  // One element of an `entry` array, or one value of an `entry` map. Only what this system's
  // file is taken from is kept: a list's first element, a map's two system keys.
  void entry_member(const Scalar& v) {
    const bool is_text = v.type == json::value_t::string && v.text != nullptr;
    if (!entry_is_object_) {
      auto& list = std::get<manifest::ManifestEntryList>(entry_);
      if (!is_text) {
        if (!entry_fault_) entry_fault_ = std::string(manifest::kEntryElementNotString);
      } else if (list.empty()) {
        list.push_back(std::move(*v.text));
      }
      return;
    }
    if (!is_text) {
      // The first such key in byte order is named, as a map in key order would show it.
      if (!bad_map_key_ || entry_key_ < *bad_map_key_) bad_map_key_ = entry_key_;
      return;
    }
    if (entry_key_ == manifest::kEntrySystemKey || entry_key_ == manifest::kEntryAnySystemKey) {
      std::get<manifest::ManifestEntryMap>(entry_)[entry_key_] = std::move(*v.text);
    }
  }

  bool root_is_object_ = false;
  std::optional<std::string> name_;
  std::string version_;
  manifest::ManifestEntry entry_;
  bool entry_is_object_ = false;
  std::string entry_key_;
  std::optional<std::string> entry_fault_;
  std::optional<std::string> bad_map_key_;
  std::optional<std::uint64_t> format_;
  std::optional<std::string> min_framework_;
};

// ---- signature.json: the block ----

std::string type_fault(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

// A fault of the block, reported once the whole text has been read.
struct Fault {
  std::string message;
  TextPosition at;
};

// The five text members, in the order their faults are reported.
constexpr std::array<std::string_view, 5> kTextKeys = {"algorithm", "key_id", "pubkey",
                                                       "manifest_sha256", "signature"};

// One member of the block as read.
struct Member {
  bool present = false;
  std::optional<Fault> fault;
};

class SignatureReader final : public StrictStream<SignatureReader> {
 public:
  explicit SignatureReader(SignatureBlock& block, const ReadPosition& where)
      : StrictStream(where), block_(block) {}

  // The block's first fault in the fixed order: the five texts, signed_at, files, then the
  // entries of files in order.
  std::optional<Fault> fault() const {
    if (root_fault_) return root_fault_;
    for (std::size_t i = 0; i < kTextKeys.size(); ++i) {
      if (!texts_[i].present) return missing(kTextKeys[i], root_end_);
      if (texts_[i].fault) return texts_[i].fault;
    }
    if (!signed_at_.present) return missing("signed_at", root_end_);
    if (signed_at_.fault) return signed_at_.fault;
    if (!files_.present) return missing("files", root_end_);
    if (files_.fault) return files_.fault;
    return file_fault_;
  }

  // The entries of files, in order, once the text has been read without a fault.
  std::deque<FileHash>& files() { return files_read_; }

  int place_of(int parent_place, int parent_key, bool is_object) {
    if (parent_place == -1) return is_object ? kRoot : kOther;
    if (parent_place == kRoot && parent_key == kFilesKey && !is_object) return kFiles;
    if (parent_place == kFiles && is_object) {
      entry_ = Entry{};
      return kFile;
    }
    return kOther;
  }

  int key_of(int place, std::string_view key) {
    if (place == kRoot) {
      for (std::size_t i = 0; i < kTextKeys.size(); ++i) {
        if (key == kTextKeys[i]) return static_cast<int>(i);
      }
      if (key == "signed_at") return kSignedAtKey;
      if (key == "files") return kFilesKey;
    } else if (place == kFile) {
      if (key == "path") return kPathKey;
      if (key == "sha256") return kShaKey;
    }
    return -1;
  }

  // An entry of files ends: its faults in the order they are reported, else it is kept.
  void closed(int place) {
    if (place != kFile) return;
    const TextPosition at = where().now;
    if (entry_.path_fault && !entry_.path) {
      record_file_fault(*entry_.path_fault);
    } else if (!entry_.path) {
      record_file_fault(missing("path", at));
    } else if (!entry_.sha) {
      record_file_fault(entry_.sha_fault ? *entry_.sha_fault : missing("sha256", at));
    } else if (entry_.path_fault) {
      record_file_fault(*entry_.path_fault);
    } else if (!file_fault_) {
      files_read_.push_back(FileHash{std::move(*entry_.path), std::move(*entry_.sha)});
    }
  }

  void value(int parent_place, int parent_key, const Scalar& v, TextPosition end) {
    const bool is_text = v.type == json::value_t::string && v.text != nullptr;
    if (parent_place == -1) {
      root_end_ = end;
      if (v.type != json::value_t::object) {
        root_fault_ = Fault{type_fault(core::json_kind_word(v.type), "a signature object"), end};
      }
    } else if (parent_place == kFiles) {
      if (v.type != json::value_t::object) {
        record_file_fault({type_fault(core::json_kind_word(v.type), "a file hash object"), end});
      }
    } else if (parent_place == kRoot && parent_key >= 0) {
      root_member(parent_key, v, end);
    } else if (parent_place == kFile && parent_key == kPathKey) {
      if (!is_text) {
        entry_.path_fault = Fault{type_fault(core::json_kind_word(v.type), "a string"), end};
      } else {
        // A control character in a listed path could shift the line layout of the signed text.
        if (core::has_control_character(*v.text)) {
          entry_.path_fault = Fault{"control character in `path`", end};
        }
        entry_.path = std::move(*v.text);
      }
    } else if (parent_place == kFile && parent_key == kShaKey) {
      if (is_text) {
        entry_.sha = std::move(*v.text);
      } else {
        entry_.sha_fault = Fault{type_fault(core::json_kind_word(v.type), "a string"), end};
      }
    }
  }

 private:
  enum Place { kOther, kRoot, kFiles, kFile };
  // The five texts are 0 to 4, in the order of kTextKeys.
  enum Key { kSignedAtKey = 5, kFilesKey = 6, kPathKey = 0, kShaKey = 1 };

  // The entry of files being read.
  struct Entry {
    std::optional<std::string> path;
    std::optional<Fault> path_fault;
    std::optional<std::string> sha;
    std::optional<Fault> sha_fault;
  };

  static Fault missing(std::string_view key, TextPosition at) {
    return {"missing field `" + std::string(key) + "`", at};
  }

  void root_member(int key, const Scalar& v, TextPosition end) {
    if (key < static_cast<int>(kTextKeys.size())) {
      texts_[key].present = true;
      if (v.type == json::value_t::string && v.text != nullptr) {
        std::string* const fields[] = {&block_.algorithm, &block_.key_id, &block_.pubkey,
                                       &block_.manifest_sha256, &block_.signature};
        *fields[key] = std::move(*v.text);
      } else {
        texts_[key].fault = Fault{type_fault(core::json_kind_word(v.type), "a string"), end};
      }
    } else if (key == kSignedAtKey) {
      signed_at_.present = true;
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (v.negative) {
        block_.signed_at = *v.negative;
      } else if (v.type == json::value_t::number_unsigned && v.unsigned_value <= kMax) {
        block_.signed_at = static_cast<std::int64_t>(v.unsigned_value);
      } else {
        signed_at_.fault = Fault{type_fault(core::json_kind_word(v.type), "i64"), end};
      }
    } else if (key == kFilesKey) {
      files_.present = true;
      if (v.type != json::value_t::array) {
        files_.fault = Fault{type_fault(core::json_kind_word(v.type), "a sequence"), end};
      }
    }
  }

  // The first entry at fault is reported; the entries kept until then go.
  void record_file_fault(Fault fault) {
    if (file_fault_) return;
    file_fault_ = std::move(fault);
    files_read_.clear();
  }

  SignatureBlock& block_;
  Entry entry_;
  std::optional<Fault> root_fault_;
  TextPosition root_end_;
  std::array<Member, kTextKeys.size()> texts_;
  Member signed_at_;
  Member files_;
  std::optional<Fault> file_fault_;
  std::deque<FileHash> files_read_;
};

}  // namespace

PackageResult<ManifestHead> check_package_manifest(std::string_view manifest_bytes) {
  ReadPosition where;
  ManifestReader reader(where);
  if (auto fault = core::read_strict(manifest_bytes, reader, where)) {
    return std::unexpected(PackageError::format("manifest.json 解析失败: " + *fault));
  }
  return reader.head();
}

std::expected<SignatureBlock, std::string> parse_signature_block(std::string_view text) {
  SignatureBlock block;
  ReadPosition where;
  SignatureReader reader(block, where);
  if (auto fault = core::read_strict(text, reader, where))
    return std::unexpected(std::move(*fault));
  if (auto fault = reader.fault()) return std::unexpected(at_position(fault->message, fault->at));
  auto& files = reader.files();
  block.files.reserve(files.size());
  while (!files.empty()) {
    block.files.push_back(std::move(files.front()));
    files.pop_front();
  }
  return block;
}

}  // namespace velkor::vkp
