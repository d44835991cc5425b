// The message log's row journal: plain message-log rows are appended to a file beside the
// database with one write each, and inserted into message_log later in batches (Store).
//
// A journal file is a sequence of records, each self-delimiting and checked:
//   u32 body length | u32 CRC-32C of the body | body
//   body: i64 id | i64 ts | nine fields (bot_id, app, direction, scene, target, status, detail,
//         correlation_id, audit_id), each a u32 length and its bytes, 0xFFFFFFFF for an absent
//         field; every integer in the machine's own byte order (the file never leaves it).
// Reading stops at the first record that is incomplete or fails its check (a write torn by a
// crash): it and everything after it are ignored.
//
// Files are named "<database file name>-rows-<n>", n counting up from 1.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.h"
#include "store/message_log.h"
#include "store/store_error.h"

namespace velkor::store {

// A message-log row as inserted; no id lets the table choose the next one.
struct LogRow {
  std::optional<std::int64_t> id = {};
  MessageLogRecord record = {};

  friend bool operator==(const LogRow&, const LogRow&) = default;
};

// The one INSERT of message_log. A row whose id is present in the table already is skipped.
std::expected<void, StoreError> insert_log_row(Connection& db, const LogRow& row);

// The record of `row` with its id left for seal_log_record.
std::string encode_log_record(const LogRow& row);
// Writes `id` into an encoded record and its checksum over the finished body.
void seal_log_record(std::string& record, std::int64_t id);

struct DecodedRecords {
  std::vector<LogRow> rows;
  std::size_t valid_bytes = 0;  // the length of the intact records at the start
};
DecodedRecords decode_log_records(std::string_view bytes);

// The journal files of the database at `db_path`, regular files only, in ascending number.
struct JournalFileName {
  std::uint64_t number = 0;
  std::filesystem::path path;
};
std::vector<JournalFileName> list_journal_files(const std::filesystem::path& db_path);
std::filesystem::path journal_file_path(const std::filesystem::path& db_path, std::uint64_t n);

}  // namespace velkor::store
