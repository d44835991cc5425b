// The compiled statements a store keeps for reuse (internal to the store). Used only under the
// lock of the connection it belongs to.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3_stmt;

namespace velkor::store {

class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  // Finalises every kept statement; must run before the connection closes.
  ~StatementCache();

  // The kept statement for `sql`, marked in use; null when there is none or it is in use.
  sqlite3_stmt* take(std::string_view sql);
  // Keeps `stmt` (compiled from `sql`, reset) for the next take.
  void give_back(std::string_view sql, sqlite3_stmt* stmt);

 private:
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // Looked up by the statement's text as given, without making a string of it per use.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
};

}  // namespace velkor::store
