#include "console/src/shell/web/web_shell_impl.h"
#include "core/ascii.h"
#include "core/log.h"

namespace velkor::console {

using namespace web_shell_detail;

namespace {

// The pages may be framed by nothing: a page of another local site could otherwise frame the
// console (the cookie is sent to any port of 127.0.0.1) and overlay it.
constexpr std::string_view kNoFraming = "; frame-ancestors 'none'";
constexpr std::string_view kBridgeTag = R"(<script src="/__shell/bridge.js"></script>)";

// Puts the bridge's script tag right after the opening <head> tag (or first, without one).
std::string with_bridge(std::string html) {
  std::size_t at = 0;
  for (std::size_t i = html.find('<'); i != std::string::npos; i = html.find('<', i + 1)) {
    if (html.size() - i < 6) break;
    const std::string_view tag(html.data() + i + 1, 4);
    const char after = html[i + 5];
    if (core::ascii_lower(tag) == "head" &&
        (after == '>' || after == ' ' || after == '\t' || after == '\n' || after == '\r')) {
      const auto end = html.find('>', i);
      if (end != std::string::npos) at = end + 1;
      break;
    }
  }
  html.insert(at, kBridgeTag);
  return html;
}

}  // namespace

Response WebShell::Impl::asset(const Request& req, std::string_view path) const {
  const EmbeddedAsset* found = context.find_asset(path);
  if (!found) return text_response(req, http::status::not_found, "没有这个页面");
  if (req.method() != http::verb::get) return method_not_allowed(req, "GET");
  auto bytes = decode_asset(*found);
  if (!bytes) {
    log::error(kTarget, bytes.error());
    return text_response(req, http::status::internal_server_error, bytes.error());
  }
  const auto type = asset_content_type(found->key);
  const bool html = type.starts_with("text/html");
  auto res = make_response(req, http::status::ok, type,
                           html ? with_bridge(std::move(*bytes)) : std::move(*bytes));
  if (html) {
    res.set("Content-Security-Policy",
            console_policy_for_origin(context.content_security_policy, request_origin(req)) +
                std::string(kNoFraming));
  } else {
    // Every other name carries its content hash.
    res.set(http::field::cache_control, "private, max-age=31536000, immutable");
  }
  return res;
}

// POST /__shell/panel with the document as the body: {"ok":"/__shell/panel/<id>"}.
// GET /__shell/panel/<id>: the document under the panel policy, without the bridge.
// DELETE /__shell/panel/<id>: forgets it (204). Handing over and forgetting come from our pages
// only (they must carry one of the two origins, checked by refusal()); a sandboxed panel's own
// requests carry the origin "null" and are refused before they get here.
Response WebShell::Impl::panel_document(const Request& req, std::string_view path) {
  const bool has_origin = req.find(http::field::origin) != req.end();
  if (path.size() < kPanelDocumentPath.size()) {
    if (req.method() != http::verb::post) return method_not_allowed(req, "POST");
    if (!has_origin) return text_response(req, http::status::forbidden, "拒绝访问：调用缺少来源");
    auto id = panels.add(req.body());
    if (!id) return json_response(req, http::status::ok, {{"err", "无法生成面板标识"}});
    return json_response(req, http::status::ok, {{"ok", std::string(kPanelDocumentPath) + *id}});
  }
  const std::string_view id = path.substr(kPanelDocumentPath.size());
  const std::shared_ptr<const std::string> document = panels.find(id);
  if (document && req.method() == http::verb::delete_) {
    if (!has_origin) return text_response(req, http::status::forbidden, "拒绝访问：调用缺少来源");
    panels.remove(id);
    Response res{http::status::no_content, req.version()};
    res.set(http::field::cache_control, "no-store");
    return res;
  }
  if (req.method() != http::verb::get && req.method() != http::verb::delete_) {
    return method_not_allowed(req, "GET, DELETE");
  }
  if (!document || req.method() != http::verb::get)
    return text_response(req, http::status::not_found, "面板已关闭");
  auto res = make_response(req, http::status::ok, "text/html; charset=utf-8", *document);
  res.set("Content-Security-Policy", kPanelContentSecurityPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}
}  // namespace velkor::console
