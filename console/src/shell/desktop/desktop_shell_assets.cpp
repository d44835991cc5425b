/*
 * Answers requests on the velkor scheme from two sources: panel documents the pages handed over,
 * and decoded embedded assets. serve_asset receives a weak pointer to Impl as its user data and
 * fails every request once Impl is gone. URIs outside kDesktopOrigin are refused. Every response
 * is sent with no-store caching. HTML assets get the console policy, panel documents the panel
 * policy, and failures finish the request with a GIO error.
 */
#include <libsoup/soup.h>

#include "console/src/shell/desktop/desktop_shell_bridge.h"
#include "console/src/shell/desktop/desktop_shell_impl.h"
#include "core/log.h"

namespace velkor::console {
using namespace desktop_shell_detail;

namespace {

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers `request` with `body` of `type`; `policy`, when not empty, as its content security
// policy.
void finish_with_body(WebKitURISchemeRequest* request, std::string body, const std::string& type,
                      const std::string& policy) {
  // The body is moved to the heap so GBytes can reference it without a copy. The free function
  // deletes it when the last reference, held by the stream, is dropped.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // The stream keeps its own reference, so the local one can be released here.
  g_bytes_unref(bytes);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (!policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request now owns the response, so the local references are dropped.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// The embedded pages under the console policy (which may frame the panel path alone), and the
// panel documents the pages handed over, as they are, under the panel policy.
void GtkDesktopShell::Impl::serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  // After Impl is destroyed, the lock yields null and the request fails as closed.
  const auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock();
  if (!impl) {
    finish_with_error(request, G_IO_ERROR_CLOSED, "桌面界面已关闭");
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string_view whole = uri == nullptr ? "" : uri;
  if (!whole.starts_with(std::string(kDesktopOrigin) + "/") || path == nullptr) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "没有这个页面");
    return;
  }
  const std::string_view where = path;
  if (where.starts_with(kPanelDocumentPath)) {
    // The rest of the path after the panel prefix is the document's id.
    auto document = impl->panels.find(where.substr(kPanelDocumentPath.size()));
    if (!document) {
      finish_with_error(request, G_IO_ERROR_NOT_FOUND, "面板已关闭");
      return;
    }
    finish_with_body(request, *document, "text/html; charset=utf-8",
                     std::string(kPanelContentSecurityPolicy));
    return;
  }
  const EmbeddedAsset* asset = impl->context.find_asset(where);
  if (asset == nullptr) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "没有这个页面");
    return;
  }
  // A decoding failure is logged and also returned as the request's error text.
  auto bytes = decode_asset(*asset);
  if (!bytes) {
    log::error(kTarget, bytes.error());
    finish_with_error(request, G_IO_ERROR_FAILED, bytes.error().c_str());
    return;
  }
  const std::string type(asset_content_type(asset->key));
  // Only HTML gets a policy header; an empty policy adds none.
  finish_with_body(
      request, std::move(*bytes), type,
      type.starts_with("text/html")
          ? console_policy_for_origin(impl->context.content_security_policy, kDesktopOrigin)
          : std::string());
}
}  // namespace velkor::console
