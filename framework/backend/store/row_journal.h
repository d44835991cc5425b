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
// Files are named "<database file name>-rows-<n>", n counting up from 1. The store reads back
// only the regular files of its own account at those names, opened without following a link.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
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

// The same row as views of texts held elsewhere: what the store encodes, keeps and inserts, so
// that a row's texts are copied once, into its record, on their way to the table.
struct LogRowView {
  std::optional<std::int64_t> id = {};
  std::int64_t ts = 0;
  std::string_view bot_id = {};
  std::optional<std::string_view> app = {};
  std::string_view direction = {};
  std::string_view scene = {};
  std::string_view target = {};
  std::string_view status = {};
  std::optional<std::string_view> detail = {};
  std::optional<std::string_view> correlation_id = {};
  std::optional<std::string_view> audit_id = {};
};

// `row` as views of its own texts, which must outlive the view.
LogRowView view_of(const LogRow& row);

// The one INSERT of message_log. A row whose id is present in the table already is skipped.
// The texts are read in place: they need to live only for the call.
std::expected<void, StoreError> insert_log_row(Connection& db, const LogRowView& row);

// Rows that insert_log_rows inserts with one statement.
inline constexpr std::size_t kLogRowsPerInsert = 16;

// Inserts `rows` in order as insert_log_row would one by one (the same rows skipped, ids and
// counts): each whole group of kLogRowsPerInsert with one statement, which spares SQLite what it
// does once per statement (a statement journal with a copy of every page the row changes, the
// counts trigger's frame, the cursors), the rest one by one.
std::expected<void, StoreError> insert_log_rows(Connection& db, std::span<const LogRowView> rows);

// The record of `row` with its id left for seal_log_record.
std::string encode_log_record(const LogRow& row);
// Appends the record of `row` to `out`, its id left for seal_log_record.
void append_log_record(std::string& out, const LogRowView& row);
// Writes `id` into an encoded record and its checksum over the finished body.
void seal_log_record(std::string& record, std::int64_t id);
void seal_log_record(char* record, std::size_t size, std::int64_t id);

// The whole record at the start of `bytes` and its length in bytes; none when `bytes` does not
// start with one. With `verify` (records read from a file) its checksum and a bound on its
// length are checked too; the views point into `bytes`.
struct RecordAt {
  LogRowView row;
  std::size_t size = 0;
};
std::optional<RecordAt> read_log_record(std::string_view bytes, bool verify);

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
// n when `name` is the file name of journal file n of the database at `db_path`, else none.
std::optional<std::uint64_t> journal_file_number(const std::filesystem::path& db_path,
                                                 std::string_view name);

}  // namespace velkor::store
