#include "console/src/shell/web/web_shell.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "console/src/shell/random_secret.h"
#include "console/src/shell/web/web_shell_bridge.h"
#include "console/src/shell/web/web_shell_impl.h"
#include "core/decimal.h"
#include "os/file_replace.h"
#include "os/process_spawn.h"

extern char** environ;

namespace velkor::console {

using namespace web_shell_detail;

std::expected<std::uint16_t, std::string> resolve_web_port(
    const std::optional<std::string>& variable, const std::optional<std::string>& setting) {
  // A stored setting is named as where the value came from; the operator replaces it with the
  // variable, the one place a port is given.
  const auto parse = [](const std::string& text, std::string_view source,
                        std::string_view remedy) -> std::expected<std::uint16_t, std::string> {
    const auto value = text.starts_with('+') ? std::nullopt : core::parse_unsigned_decimal(text);
    if (!value || *value > 65535) {
      return std::unexpected(fmt::format("控制台端口无效（{}）: \"{}\"，应为 0 到 65535 的整数{}",
                                         source, text, remedy));
    }
    return static_cast<std::uint16_t>(*value);
  };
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

  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), options.port);
  boost::system::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted program take its port back from connections still closing; never lets
  // two listeners share it.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec == net::error::address_in_use) {
    return std::unexpected(
        fmt::format("控制台端口 {} 已被占用（127.0.0.1:{}）。请停止占用它的程序，或用环境变量 {} "
                    "换一个端口（0 表示任选空闲端口）。",
                    options.port, options.port, kWebPortVariable));
  }
  if (ec) {
    return std::unexpected(
        fmt::format("控制台无法在 127.0.0.1:{} 上监听: {}", options.port, ec.message()));
  }
  impl->port = impl->acceptor.local_endpoint().port();
  impl->hosts = {fmt::format("127.0.0.1:{}", impl->port), fmt::format("localhost:{}", impl->port)};
  impl->origins = {"http://" + impl->hosts[0], "http://" + impl->hosts[1]};
  impl->cookie_name = fmt::format("{}{}", kShellCookiePrefix, impl->port);
  impl->url = fmt::format("http://127.0.0.1:{}/?token={}", impl->port, impl->token);
  impl->bridge = web_shell_bridge_script(impl->origins, impl->context);

  if (auto written = os::replace_file(options.data_dir / kConsoleUrlFile, impl->url + "\n", 0600);
      !written) {
    return std::unexpected(fmt::format("控制台地址写入失败: {}", written.error()));
  }
  net::co_spawn(impl->acceptor_strand, impl->accept_loop(), net::detached);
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

}  // namespace velkor::console
