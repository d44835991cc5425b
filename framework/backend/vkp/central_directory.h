// What an archive declares about its central directory, held to the package limits before the
// zip library reads any of it. The library sizes its table by the entry count an end record
// declares and reads the whole directory when it opens the archive, so a package of a million
// tiny entries would cost seconds and hundreds of MB before the entry limit was ever applied.
//
// The library tries every end-record signature in the last 65,577 bytes of the file (the
// longest comment, the record and a ZIP64 locator), so every one found there is checked, one
// inside a comment as much as the last:
//  - each entry count it declares (its own two, and the ZIP64 record's two when a ZIP64 locator
//    precedes it; 0xFFFF in the record only stands for the ZIP64 one) is at most
//    kMaxArchiveEntries, and where both records give a value they agree;
//  - a record whose directory does not lie in the file before the record, or whose ZIP64
//    record cannot be found, is one the library cannot take either, and is passed over;
//  - at most kMaxEndRecords records may name a directory in the file (the library reads the
//    directory of each); each such directory is at most kMaxCentralDirectoryBytes and is
//    walked header by header, whatever the count says (the library reads on past a count that
//    lies low), until kMaxFileEntries file entries or kMaxArchiveEntries entries are passed.
// The archive is refused when no record names a sound directory.
#pragma once

#include <filesystem>

#include "vkp/format.h"

namespace velkor::vkp {

// Checks the archive open for reading at `fd` (its file offset is neither used nor moved);
// `path` only names it in I/O errors. An empty file passes (the library opens it as an empty
// archive). Errors: LimitExceeded "条目数 {n} 超上限 {limit}" (the entry-count text of the
// unpacker), "中央目录大小 {n}B 超上限 {limit}B" or "结束记录数超上限 {limit}"; Zip "Not a zip
// archive" when there is no end record, "结束记录与 ZIP64 结束记录不符", or for the record
// nearest the end when none names a sound directory "找不到 ZIP64 结束记录", "中央目录超出文件范围"
// or "中央目录损坏"; Io when the file cannot be read.
PackageResult<void> check_central_directory(int fd, const std::filesystem::path& path);

}  // namespace velkor::vkp
