/*
 * Turns message-log rows into self-checking journal records and back, inserts rows into
 * message_log, and names and finds the journal files beside the database. append_log_record writes
 * a record whose id and checksum are still zero, and seal_log_record fills in both once the id is
 * known. read_log_record parses one record from the front of a buffer, and decode_log_records
 * repeats it until the first record that fails. Decoded rows are views into the buffer, so
 * owned_row copies them before they are kept. insert_log_row and insert_log_rows bind views into
 * cached multi-row INSERT statements whose text is built once.
 */
#include "store/row_journal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <span>
#include <string>
#include <system_error>

#include "store/try.h"

namespace velkor::store {
namespace {

// The body starts at offset 8, and the checksum covers only the body, so the id must be in place
// before the checksum is computed.
constexpr std::size_t kHeaderBytes = 8;      // length, checksum
constexpr std::size_t kFixedBodyBytes = 16;  // id, ts
// Written in place of a length for an absent optional field, so an absent field takes just four
// bytes.
constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;
// 64u << 20 is 67,108,864 bytes, and it is checked only when reading with verify.
constexpr std::uint32_t kMaxBodyBytes = 64u << 20;  // far beyond any row; guards a torn length
constexpr std::string_view kInfix = "-rows-";

// Built at compile time in the reflected, byte-at-a-time form, so crc32c does one table lookup per
// input byte.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;  // CRC-32C
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

// Starts from all ones and inverts at the end; for an empty input c stays 0xFFFFFFFF and the
// result is 0.
std::uint32_t crc32c(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char ch : bytes) c = kCrcTable[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Copies the value's raw bytes in host byte order; memcpy avoids any alignment requirement on the
// output.
template <class T>
void put(std::string& out, T value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

// The caller must make sure that at + sizeof(T) lies within bytes; nothing here checks it.
template <class T>
T get(std::string_view bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

void put_text(std::string& out, std::string_view text) {
  put(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

void put_optional(std::string& out, const std::optional<std::string_view>& text) {
  if (text) {
    put_text(out, *text);
  } else {
    put(out, kAbsent);
  }
}

// Reads fields from a checked body; false when the body does not hold them exactly.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : body_(body) {}

  // Each size test subtracts at_ from the size, which stays valid because every advance of at_ was
  // checked first; the one unchecked skip comes after decode_body's size test.
  bool optional(std::optional<std::string_view>& out) {
    if (body_.size() - at_ < 4) return false;
    const auto n = get<std::uint32_t>(body_, at_);
    at_ += 4;
    if (n == kAbsent) {
      out.reset();
      return true;
    }
    if (body_.size() - at_ < n) return false;
    out.emplace(body_.substr(at_, n));
    at_ += n;
    return true;
  }
  // An absent marker fails here, so a required field must be present, though it may be empty.
  bool required(std::string_view& out) {
    std::optional<std::string_view> text;
    if (!optional(text) || !text) return false;
    out = *text;
    return true;
  }
  // A record whose body holds bytes beyond its last field is rejected, so the stored length must
  // match the fields exactly.
  bool done() const { return at_ == body_.size(); }
  void skip(std::size_t n) { at_ += n; }

 private:
  std::string_view body_;
  std::size_t at_ = 0;
};

// id and ts are read from fixed offsets 0 and 8, then the nine fields in the order
// append_log_record wrote them; every view points into body.
std::optional<LogRowView> decode_body(std::string_view body) {
  if (body.size() < kFixedBodyBytes) return std::nullopt;
  LogRowView r;
  r.id = get<std::int64_t>(body, 0);
  r.ts = get<std::int64_t>(body, 8);
  BodyReader reader(body);
  reader.skip(kFixedBodyBytes);
  const bool ok = reader.required(r.bot_id) && reader.optional(r.app) &&
                  reader.required(r.direction) && reader.required(r.scene) &&
                  reader.required(r.target) && reader.required(r.status) &&
                  reader.optional(r.detail) && reader.optional(r.correlation_id) &&
                  reader.optional(r.audit_id) && reader.done();
  if (!ok) return std::nullopt;
  return r;
}

std::optional<std::string> owned(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<std::string_view> viewed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Copies each text, so the row outlives the buffer it was decoded from.
LogRow owned_row(const LogRowView& r) {
  return {.id = r.id,
          .record = {.ts = r.ts,
                     .bot_id = std::string(r.bot_id),
                     .app = owned(r.app),
                     .direction = std::string(r.direction),
                     .scene = std::string(r.scene),
                     .target = std::string(r.target),
                     .status = std::string(r.status),
                     .detail = owned(r.detail),
                     .correlation_id = owned(r.correlation_id),
                     .audit_id = owned(r.audit_id)}};
}

}  // namespace

LogRowView view_of(const LogRow& row) {
  const MessageLogRecord& r = row.record;
  return {.id = row.id,
          .ts = r.ts,
          .bot_id = r.bot_id,
          .app = viewed(r.app),
          .direction = r.direction,
          .scene = r.scene,
          .target = r.target,
          .status = r.status,
          .detail = viewed(r.detail),
          .correlation_id = viewed(r.correlation_id),
          .audit_id = viewed(r.audit_id)};
}

namespace {

constexpr int kColumnsPerRow = 11;

// The INSERT of `rows` rows. A row already in the table (a record replayed after a crash) is left
// as it is. Said as an upsert on the id rather than a SELECT that looks for it: an INSERT whose
// SELECT reads the same table fills a temporary table first, every time.
std::string insert_sql(std::size_t rows) {
  // For rows = 2 the values read "(?1, ?2, …, ?11), (?12, …, ?22)", each parameter numbered
  // explicitly and counting across rows.
  std::string sql =
      "INSERT INTO message_log (id, ts, bot_id, app, direction, scene, target, status, detail, "
      "correlation_id, audit_id) VALUES ";
  int parameter = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    sql += row == 0 ? "(" : ", (";
    for (int column = 0; column < kColumnsPerRow; ++column) {
      sql += column == 0 ? "?" : ", ?";
      sql += std::to_string(++parameter);
    }
    sql += ")";
  }
  sql += " ON CONFLICT (id) DO NOTHING";
  return sql;
}

// Binds `r` to the parameters from `first` on.
std::expected<void, StoreError> bind_row(Statement& stmt, int first, const LogRowView& r) {
  VELKOR_STORE_TRY(stmt.bind_optional_int64(first, r.id));
  VELKOR_STORE_TRY(stmt.bind_int64(first + 1, r.ts));
  VELKOR_STORE_TRY(stmt.bind_text_in_place(first + 2, r.bot_id));
  VELKOR_STORE_TRY(stmt.bind_optional_text_in_place(first + 3, r.app));
  VELKOR_STORE_TRY(stmt.bind_text_in_place(first + 4, r.direction));
  VELKOR_STORE_TRY(stmt.bind_text_in_place(first + 5, r.scene));
  VELKOR_STORE_TRY(stmt.bind_text_in_place(first + 6, r.target));
  VELKOR_STORE_TRY(stmt.bind_text_in_place(first + 7, r.status));
  VELKOR_STORE_TRY(stmt.bind_optional_text_in_place(first + 8, r.detail));
  VELKOR_STORE_TRY(stmt.bind_optional_text_in_place(first + 9, r.correlation_id));
  return stmt.bind_optional_text_in_place(first + 10, r.audit_id);
}

// Inserts `rows` with one statement: its text for that many rows, made once.
std::expected<void, StoreError> insert_with_one_statement(Connection& db,
                                                          std::span<const LogRowView> rows,
                                                          const std::string& sql) {
  // The cache is keyed by the SQL text, so each group size reuses one prepared statement across
  // calls.
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // The statement lets go of the texts (clears its bindings) when it is handed back, before
  // this call returns.
  int first = 1;
  for (const LogRowView& r : rows) {
    VELKOR_STORE_TRY(bind_row(*stmt, first, r));
    first += kColumnsPerRow;
  }
  return stmt->run();
}

}  // namespace

std::expected<void, StoreError> insert_log_row(Connection& db, const LogRowView& r) {
  // Function-local statics are built once, and their initialization is thread-safe.
  static const std::string sql = insert_sql(1);
  return insert_with_one_statement(db, std::span(&r, 1), sql);
}

std::expected<void, StoreError> insert_log_rows(Connection& db, std::span<const LogRowView> rows) {
  static const std::string group_sql = insert_sql(kLogRowsPerInsert);
  // With 37 rows, two statements insert 16 rows each and the remaining 5 go one at a time, keeping
  // the input order.
  while (rows.size() >= kLogRowsPerInsert) {
    VELKOR_STORE_TRY(insert_with_one_statement(db, rows.first(kLogRowsPerInsert), group_sql));
    rows = rows.subspan(kLogRowsPerInsert);
  }
  for (const LogRowView& r : rows) VELKOR_STORE_TRY(insert_log_row(db, r));
  return {};
}

std::string encode_log_record(const LogRow& row) {
  const MessageLogRecord& r = row.record;
  std::string record;
  // Only a capacity hint: header, fixed body, nine 4-byte lengths, the three required texts, plus
  // 64 bytes of slack for the rest.
  record.reserve(kHeaderBytes + kFixedBodyBytes + 9 * 4 + r.bot_id.size() + r.scene.size() +
                 r.target.size() + 64);
  append_log_record(record, view_of(row));
  return record;
}

void append_log_record(std::string& out, const LogRowView& r) {
  // Records may be appended after others in a shared buffer, so the length slot is found from
  // start rather than from offset 0.
  const std::size_t start = out.size();
  put(out, std::uint32_t{0});  // length, below
  put(out, std::uint32_t{0});  // checksum, sealed later
  put(out, std::int64_t{0});   // id, sealed later
  put(out, r.ts);
  put_text(out, r.bot_id);
  put_optional(out, r.app);
  put_text(out, r.direction);
  put_text(out, r.scene);
  put_text(out, r.target);
  put_text(out, r.status);
  put_optional(out, r.detail);
  put_optional(out, r.correlation_id);
  put_optional(out, r.audit_id);
  // The length counts the body only, which is everything after the 8 header bytes.
  const auto length = static_cast<std::uint32_t>(out.size() - start - kHeaderBytes);
  std::memcpy(out.data() + start, &length, sizeof length);
}

void seal_log_record(std::string& record, std::int64_t id) {
  seal_log_record(record.data(), record.size(), id);
}

// The id goes into the body first because the checksum at offset 4 is computed over the body, id
// included; sealing twice with another id gives a consistent record.
void seal_log_record(char* record, std::size_t size, std::int64_t id) {
  std::memcpy(record + kHeaderBytes, &id, sizeof id);
  const std::uint32_t crc = crc32c(std::string_view(record + kHeaderBytes, size - kHeaderBytes));
  std::memcpy(record + 4, &crc, sizeof crc);
}

std::optional<RecordAt> read_log_record(std::string_view bytes, bool verify) {
  // Also covers an empty view, which is how decode_log_records stops at the exact end of its
  // input.
  if (bytes.size() < kHeaderBytes) return std::nullopt;
  const auto length = get<std::uint32_t>(bytes, 0);
  // The bound on the length guards a file's torn length; a record made here may be longer.
  if (length < kFixedBodyBytes || (verify && length > kMaxBodyBytes)) return std::nullopt;
  // A record cut short by a crash ends here, since its stated length runs past the available
  // bytes.
  if (bytes.size() - kHeaderBytes < length) return std::nullopt;
  const std::string_view body = bytes.substr(kHeaderBytes, length);
  if (verify && crc32c(body) != get<std::uint32_t>(bytes, 4)) return std::nullopt;
  auto row = decode_body(body);
  if (!row) return std::nullopt;
  // size is the step to the next record: with length 40 it is 48.
  return RecordAt{.row = *row, .size = kHeaderBytes + length};
}

DecodedRecords decode_log_records(std::string_view bytes) {
  DecodedRecords out;
  std::size_t at = 0;
  // The loop stops at the first record that fails any check; nothing after it is read, even if it
  // is intact.
  while (auto record = read_log_record(bytes.substr(at), true)) {
    out.rows.push_back(owned_row(record->row));
    at += record->size;
  }
  // With three records and the third torn, valid_bytes is the size of the first two.
  out.valid_bytes = at;
  return out;
}

// Appends to the file name itself, so "velkor.db" and n = 3 give "velkor.db-rows-3" in the same
// folder.
std::filesystem::path journal_file_path(const std::filesystem::path& db_path, std::uint64_t n) {
  std::filesystem::path path = db_path;
  path += std::string(kInfix) + std::to_string(n);
  return path;
}

// Matches the file name only, and rejects empty, signed, overflowing or trailing-character
// suffixes: "velkor.db-rows-12" gives 12, "velkor.db-rows-12x" gives none.
std::optional<std::uint64_t> journal_file_number(const std::filesystem::path& db_path,
                                                 std::string_view name) {
  const std::string prefix = db_path.filename().string() + std::string(kInfix);
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  std::uint64_t n = 0;
  const auto [rest, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (err != std::errc() || rest != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return n;
}

std::vector<JournalFileName> list_journal_files(const std::filesystem::path& db_path) {
  std::vector<JournalFileName> files;
  std::error_code ec;
  // A bare file name means the current directory.
  const auto dir = db_path.has_parent_path() ? db_path.parent_path() : ".";
  // Any iteration error ends the loop quietly and returns the files found so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto n = journal_file_number(db_path, it->path().filename().string());
    if (!n) continue;
    std::error_code type_ec;
    // is_regular_file follows links, so the is_symlink test is what excludes a link that points to
    // a regular file.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    files.push_back({*n, it->path()});
  }
  // Sorted by number rather than by name, so file 10 comes after file 9.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.number < b.number; });
  return files;
}

}  // namespace velkor::store
