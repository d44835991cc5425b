/*
 * Builds the dashboard's overview reply. It covers every configured bot with its session state,
 * every loaded app with its manifest, shown texts and tools, the packages refused at start-up, the
 * host directories, system figures and uptime. build_overview takes one snapshot each of the
 * sessions, bots, app registry and registered tools, and lists the bot-profile, app-meta and
 * app-source settings once each. It then hands these to bot_json and app_json for each bot and
 * app. Shown texts fall back from a stored setting to the manifest or source record through
 * non_empty and text_member, so an empty setting gives way to the next source.
 */
#include "admin/overview.h"

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "admin/api_reply.h"
#include "admin/app_routes.h"
#include "admin/bot_config.h"
#include "admin/data_url.h"
#include "core/intents.h"
#include "core/utf8.h"
#include "core/version.h"
#include "gateway/manager.h"
#include "host/app_entry.h"
#include "host/app_host.h"
#include "host/loader.h"
#include "host/settings_ui.h"
#include "install/package_refusals.h"
#include "os/system_info.h"
#include "store/settings.h"
#include "store/store.h"

namespace velkor::admin {
namespace {

using nlohmann::json;

// An object built member by member (a braced list builds every member as a pair first).
class ObjectBuilder {
 public:
  template <class T>
  ObjectBuilder& add(const char* key, T&& value) {
    // json::object_t is an ordered map, so members come out sorted by key, and emplace keeps the
    // first value when a key is added twice.
    members_.emplace(key, json(std::forward<T>(value)));
    return *this;
  }
  json build() { return json(std::move(members_)); }

 private:
  json::object_t members_;
};

// `member` of `object` when it is a text.
std::optional<std::string> text_member(const json* object, const char* member) {
  // find_setting reports an absent setting as a null pointer. That case, a value that is not an
  // object, a missing member and a member that is not text all give nullopt.
  if (object == nullptr || !object->is_object()) return std::nullopt;
  const auto it = object->find(member);
  if (it == object->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  // Turns an empty text into nullopt, so the or_else chains in app_json move on to the next
  // source.
  if (text && text->empty()) return std::nullopt;
  return text;
}

using JsonSettings = std::map<std::string, json, std::less<>>;

// The settings whose key begins with `prefix` (exactly), parsed, keyed by the rest of the key.
// One listing instead of a read per bot or app; a failed listing and values that are not JSON
// give no entries, like failed reads.
JsonSettings json_settings_under(store::Store& store, std::string_view prefix) {
  JsonSettings out;
  auto listed = store::list_settings(store, prefix);
  if (!listed) return out;
  for (auto& [key, text] : *listed) {
    if (!key.starts_with(prefix)) continue;  // the listing ignores ASCII case
    auto value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    // Example: with the prefix "app.meta.", the key "app.meta.echo" is stored under "echo"; values
    // that fail to parse are skipped.
    if (!value.is_discarded()) out.emplace(key.substr(prefix.size()), std::move(value));
  }
  return out;
}

const json* find_setting(const JsonSettings& settings, std::string_view name) {
  const auto it = settings.find(name);
  return it == settings.end() ? nullptr : &it->second;
}

json rounded_percent(double value) {
  // NaN or infinity become JSON null. Example: 12.34 becomes 123.4, rounds to 123 and returns
  // 12.3.
  if (!std::isfinite(value)) return nullptr;
  return std::round(value * 10.0) / 10.0;
}

json bot_json(const AdminContext& context, const JsonSettings& profiles, const BotConfig& bot,
              const std::map<std::string, gateway::SessionStatus>& sessions,
              const std::vector<std::pair<std::string, std::shared_ptr<host::AppEntry>>>& apps) {
  // A bot with no entry in the session list is shown as stopped; detail is filled only for a fatal
  // session.
  std::string state = "stopped";
  std::string detail;
  if (const auto it = sessions.find(bot.bot_id); it != sessions.end()) {
    state = std::string(it->second.word());
    if (it->second.kind == gateway::SessionStatus::Kind::kFatal) detail = it->second.detail;
  }
  // profile may be null; text_member then yields nothing, and avatar and nickname become empty.
  const auto profile = find_setting(profiles, bot.bot_id);
  json served = json::array();
  for (const auto& [name, entry] : apps) {
    // Served apps follow the order of the registry snapshot taken in build_overview.
    if (app_serves_bot(context, bot.bot_id, *entry)) served.push_back(name);
  }
  return ObjectBuilder()
      .add("apps", std::move(served))
      .add("avatar", text_member(profile, "avatar").value_or(""))
      .add("bot_id", bot.bot_id)
      .add("detail", std::move(detail))
      .add("intents", core::parse_intents(bot.intents))
      .add("nickname", text_member(profile, "username").value_or(""))
      .add("sandbox", bot.sandbox)
      .add("state", std::move(state))
      .build();
}

// Tool name -> the app that registered it.
using ToolOwners = std::map<std::string, std::string, std::less<>>;

json app_json(const AdminContext& context, const JsonSettings& metas, const JsonSettings& sources,
              const std::string& name, host::AppEntry& entry, const ToolOwners& tool_owners) {
  const host::AppStatus status = entry.status();
  // The manifest is held by value here, so its fields are moved out of this local copy.
  manifest::ManifestFile manifest = entry.manifest();
  std::string version = std::move(manifest.version);
  std::string author = std::move(manifest.author);
  std::string description = std::move(manifest.description);
  std::string icon = std::move(manifest.icon);
  std::vector<manifest::ToolDecl> tools = std::move(manifest.tools);
  const auto folder = entry.source();
  const auto meta = find_setting(metas, name);
  const auto source = find_setting(sources, name);

  json tool_list = json::array();
  for (auto& tool : tools) {
    // The host registers a tool under its name without the white space around it.
    const auto owner = tool_owners.find(core::trim_unicode_space(tool.name));
    // A tool counts as registered only when the owner of its trimmed name is this app; a name
    // owned by another app, or by none, shows false.
    tool_list.push_back(ObjectBuilder()
                            .add("description", std::move(tool.description))
                            .add("name", tool.name)
                            .add("parameters", std::move(tool.parameters))
                            .add("registered", owner != tool_owners.end() && owner->second == name)
                            .build());
  }

  // The order is a non-empty meta description, then a non-empty manifest description, then the
  // source summary even when empty, and otherwise an empty text.
  std::string shown_description =
      non_empty(text_member(meta, "description"))
          .or_else([&] { return non_empty(std::optional(description)); })
          .or_else([&] { return text_member(source, "summary"); })
          .value_or("");
  std::string shown_icon = non_empty(text_member(meta, "icon")).value_or("");
  // Without a non-empty meta icon, the manifest's icon is turned into a data URL from the app's
  // folder.
  if (shown_icon.empty()) shown_icon = make_data_url(folder, icon);
  std::string nickname = non_empty(text_member(meta, "nickname"))
                             .or_else([&] { return text_member(source, "display_name"); })
                             .value_or("");
  // An app with no binding shows an empty bots array.
  auto binding = context.host->bindings().get(name);
  const bool failed = status.kind == host::AppStatus::Kind::kFailed;
  return ObjectBuilder()
      .add("author", std::move(author))
      .add("bots", binding ? json(std::move(*binding)) : json::array())
      .add("description", std::move(shown_description))
      .add("detail", failed ? status.detail : std::string())
      .add("has_settings_ui", context.host->settings_ui_path(name).has_value())
      .add("icon", std::move(shown_icon))
      .add("is_dev", entry.developer())
      .add("name", name)
      .add("nickname", std::move(nickname))
      .add("origin", text_member(source, "origin").value_or("local"))
      .add("state", std::string(status.word()))
      .add("store_app_key", text_member(source, "app_key").value_or(""))
      .add("tools", std::move(tool_list))
      .add("usage_md", text_member(meta, "usage_md").value_or(""))
      .add("version", std::move(version))
      .build();
}

// The packages the last start-up load refused: {file, reason, kind} each, in load order.
json refused_packages_json(const AdminContext& context) {
  json list = json::array();
  // A context without a refusal list gives an empty array.
  if (!context.package_refusals) return list;
  for (const auto& refusal : context.package_refusals->list()) {
    list.push_back({{"file", refusal.file},
                    {"kind", install::refusal_kind_name(refusal.kind)},
                    {"reason", refusal.reason}});
  }
  return list;
}

}  // namespace

// Both percentages pass through rounded_percent, so each is a number with one decimal place or
// null.
json system_figures_json(const os::SystemFigures& figures) {
  return json{{"cpu_cores", figures.cpu_cores},
              {"cpu_percent", rounded_percent(figures.cpu_percent)},
              {"mem_total", figures.mem_total},
              {"mem_used", figures.mem_used},
              {"os", figures.os},
              {"proc_cpu", rounded_percent(figures.proc_cpu)},
              {"proc_mem", figures.proc_mem}};
}

json build_overview(const AdminContext& context) {
  std::map<std::string, gateway::SessionStatus> sessions;
  // Sessions go into a map so bot_json can look up each bot by its id.
  for (auto& [bot_id, status] : context.sessions->list_sessions()) {
    sessions.emplace(std::move(bot_id), std::move(status));
  }
  const auto bots = context.bots->snapshot();

  // One registry snapshot serves the bots' app lists and the app objects alike.
  std::vector<std::pair<std::string, std::shared_ptr<host::AppEntry>>> apps;
  for (auto& entry : context.host->list_apps()) {
    std::string name = entry->name();
    apps.emplace_back(std::move(name), std::move(entry));
  }

  const auto profiles = json_settings_under(*context.store, "bot.profile.");
  json bot_list = json::array();
  for (const auto& bot : bots) bot_list.push_back(bot_json(context, profiles, bot, sessions, apps));

  ToolOwners tool_owners;
  for (auto& tool : context.host->list_app_tools()) {
    // emplace keeps the first owner listed when two tools share a name.
    tool_owners.emplace(std::move(tool.name), std::move(tool.owner));
  }
  const auto metas = json_settings_under(*context.store, "app.meta.");
  const auto sources = json_settings_under(*context.store, "app.source.");
  json app_list = json::array();
  for (const auto& [name, entry] : apps) {
    app_list.push_back(app_json(context, metas, sources, name, *entry, tool_owners));
  }

  // Measured on the steady clock, so changes to the wall clock do not alter the uptime.
  const auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - context.started_at);
  // A context without its own SystemInfo samples the process-wide one.
  os::SystemInfo& system =
      context.system_info ? *context.system_info : os::SystemInfo::process_wide();
  return json{{"apps", std::move(app_list)},
              {"apps_dir", context.apps_dir.string()},
              {"bots", std::move(bot_list)},
              {"dev_dir", context.host->dev_dir().string()},
              {"dev_mode", context.dev_mode},
              {"framework_version", core::kFrameworkVersion},
              {"program_dir", context.program_dir.string()},
              {"refused_packages", refused_packages_json(context)},
              {"sys", system_figures_json(system.sample())},
              {"trust_dir", context.host->trust_dir().string()},
              {"uptime_ms", uptime.count()}};
}

}  // namespace velkor::admin
