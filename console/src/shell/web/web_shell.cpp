/*
 * Starts the browser console and hands out a thin handle to it. resolve_web_port picks the port
 * from the variable, the stored setting or the default. WebShell::start makes the access token and
 * adopts or opens the loopback sockets, then derives the hosts, origins, cookie name, address and
 * bridge script from the port. It writes the address file and only then spawns one accept loop per
 * open acceptor on a shared strand. The handle forwards stop, emit and the queries to the shared
 * Impl, while exit and wait_for_exit use its own exit code.
 */
#include "console/src/shell/web/web_shell.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "console/src/shell/random_secret.h"
#include "console/src/shell/web/web_listeners.h"
#include "console/src/shell/web/web_shell_bridge.h"
#include "console/src/shell/web/web_shell_impl.h"
#include "core/decimal.h"
#include "os/file_replace.h"
#include "os/process_spawn.h"
#include "os/unique_fd.h"

extern char** environ;

namespace velkor::console {

using namespace web_shell_detail;

std::expected<std::uint16_t, std::string> resolve_web_port(
    const std::optional<std::string>& variable, const std::optional<std::string>& setting) {
  // A stored setting is named as where the value came from; the operator replaces it with the
  // variable, the one place a port is given.
  const auto parse = [](const std::string& text, std::string_view source,
                        std::string_view remedy) -> std::expected<std::uint16_t, std::string> {
    // A leading '+' is refused here before parsing, so "+80" is an error, and "70000" fails the
    // range check below.
    const auto value = text.starts_with('+') ? std::nullopt : core::parse_unsigned_decimal(text);
    if (!value || *value > 65535) {
      return std::unexpected(fmt::format("控制台端口无效（{}）: \"{}\"，应为 0 到 65535 的整数{}",
                                         source, text, remedy));
    }
    return static_cast<std::uint16_t>(*value);
  };
  // The variable wins even when the setting is also set, and an invalid variable is an error,
  // never a fallback to the setting.
  if (variable) return parse(*variable, kWebPortVariable, "");
  if (setting) {
    return parse(*setting, fmt::format("已保存的设置 {}", kWebPortSetting),
                 fmt::format("；请用环境变量 {} 指定端口", kWebPortVariable));
  }
  return kDefaultWebPort;
}

std::expected<std::shared_ptr<WebShell>, std::string> WebShell::start(net::io_context& io,
                                                                      ShellContext context,
                                                                      WebShellOptions options) {
  auto token = random_hex_secret();
  if (!token) return std::unexpected(std::string("无法生成控制台访问令牌"));
  auto impl = std::make_shared<Impl>(io, std::move(context), options);
  impl->token = std::move(*token);

  auto listeners = open_web_listeners(options.port, options.offered_listeners);
  if (!listeners) return std::unexpected(std::move(listeners.error()));
  // Wrapping both descriptors closes any one no acceptor took when start returns, on every error
  // path included.
  os::UniqueFd v4(listeners->v4);
  os::UniqueFd v6(listeners->v6);
  boost::system::error_code ec;
  impl->acceptor.assign(tcp::v4(), v4.get(), ec);
  // Ownership passes to the acceptor only when assign succeeds; after a failure the UniqueFd still
  // closes the descriptor.
  if (!ec) (void)v4.release();
  // A negative v6 descriptor means no IPv6 loopback; the step is skipped once v4 failed, so ec
  // names the first failure.
  if (!ec && v6.get() >= 0) {
    impl->acceptor6.assign(tcp::v6(), v6.get(), ec);
    if (!ec) (void)v6.release();
  }
  if (ec) {
    return std::unexpected(
        fmt::format("控制台无法在端口 {} 上监听: {}", listeners->port, ec.message()));
  }
  impl->port = listeners->port;
  impl->hosts = {fmt::format("127.0.0.1:{}", impl->port), fmt::format("localhost:{}", impl->port)};
  impl->origins = {"http://" + impl->hosts[0], "http://" + impl->hosts[1]};
  impl->cookie_name = fmt::format("{}{}", kShellCookiePrefix, impl->port);
  impl->url = fmt::format("http://127.0.0.1:{}/?token={}", impl->port, impl->token);
  impl->bridge = web_shell_bridge_script(impl->origins, impl->context);

  // The address is written only once the sockets listen and before any connection is accepted; on
  // failure the acceptors close with the released Impl.
  if (auto written = os::replace_file(options.data_dir / kConsoleUrlFile, impl->url + "\n", 0600);
      !written) {
    return std::unexpected(fmt::format("控制台地址写入失败: {}", written.error()));
  }
  net::co_spawn(impl->acceptor_strand, impl->accept_loop(impl->acceptor), net::detached);
  if (impl->acceptor6.is_open()) {
    net::co_spawn(impl->acceptor_strand, impl->accept_loop(impl->acceptor6), net::detached);
  }
  // Built with new because the constructor is private, which make_shared cannot reach.
  return std::shared_ptr<WebShell>(new WebShell(std::move(impl)));
}

WebShell::WebShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebShell::~WebShell() { stop(); }

void WebShell::stop() { impl_->stop(); }

void WebShell::emit(std::string_view event, const nlohmann::json& payload) {
  impl_->emit(event, payload);
}

std::expected<void, std::string> WebShell::open_url(std::string_view url) {
  const std::string link[] = {std::string(url)};
  if (auto started = os::spawn_detached("xdg-open", link); !started) {
    return std::unexpected(fmt::format("启动系统浏览器失败: {}", started.error()));
  }
  return {};
}

void WebShell::exit(int code) { exit_code_.set(code); }

int WebShell::wait_for_exit() { return exit_code_.wait(); }

std::uint16_t WebShell::port() const { return impl_->port; }

const std::string& WebShell::console_url() const { return impl_->url; }

std::vector<int> WebShell::listening_descriptors() const {
  std::vector<int> descriptors;
  // v4 comes before v6, and a closed acceptor (after stop, or without IPv6 loopback) adds nothing.
  for (auto* listener : {&impl_->acceptor, &impl_->acceptor6}) {
    if (listener->is_open()) descriptors.push_back(listener->native_handle());
  }
  return descriptors;
}

}  // namespace velkor::console
