// The host's shared maps: registered apps, tools offered by apps, and the bots each app serves.
// All are safe to use from any thread; no lock is held while app code runs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::host {

class AppEntry;

// App name (the manifest's `name` as written) -> entry.
class AppRegistry {
 public:
  // Puts `entry` under `name`, replacing any entry of that name.
  void insert(const std::string& name, std::shared_ptr<AppEntry> entry);
  std::shared_ptr<AppEntry> find(std::string_view name) const;
  // Takes the entry out of the registry (it is not unloaded).
  std::shared_ptr<AppEntry> remove(std::string_view name);
  // Every entry, in ascending byte order of the names.
  std::vector<std::shared_ptr<AppEntry>> snapshot() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<AppEntry>, std::less<>> entries_;
};

struct RegisteredTool {
  std::string owner;  // app that registered it
  std::string description;
  std::string parameters;  // JSON Schema text; empty when the app declared none

  bool operator==(const RegisteredTool&) const = default;
};

struct ToolRow {
  std::string name;
  RegisteredTool tool;
};

// Tool name -> the app offering it. Names are keyed without surrounding white space, both
// when registering and when looking up, so " x" and "x" are the same tool.
class ToolsRegistry {
 public:
  // Registers `tool` under `name` unless the name is taken; then returns the holder's name
  // and changes nothing (first registrant wins).
  std::optional<std::string> try_register(std::string_view name, RegisteredTool tool);
  std::optional<RegisteredTool> find(std::string_view name) const;
  // Removes every tool of `owner`.
  void remove_owned_by(std::string_view owner);
  // Every tool, in ascending byte order of the names.
  std::vector<ToolRow> list() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, RegisteredTool, std::less<>> tools_;
};

// App name -> the bot ids it is bound to. No entry, or an empty list, means every bot.
class BotBindings {
 public:
  // Replaces the app's list; an empty list removes the binding.
  void set(const std::string& app, std::vector<std::string> bot_ids);
  void erase(std::string_view app);
  // The app's list; none when it has no binding.
  std::optional<std::vector<std::string>> get(std::string_view app) const;
  // True when the app has no binding, an empty one, or one that lists `bot_id` exactly. The one
  // answer to "does this app serve this bot": dispatch, app requests, app start-up and the
  // admin service all ask it.
  bool serves(std::string_view app, std::string_view bot_id) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::vector<std::string>, std::less<>> bindings_;
};

}  // namespace velkor::host
