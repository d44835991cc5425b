/*
 * Picks the shell from the command line, answers --help and --version, and tells whether a display
 * is set. choose_shell walks every argument, takes the shell option in either form at most once,
 * then falls back to a default from its two flags; it reads no environment itself. Its errors
 * carry text and an exit code: 2 for an unreadable line, 1 for a desktop shell that cannot open.
 */
#include "console/src/app/shell_choice.h"

#include <cstdlib>
#include <optional>

#include "core/version.h"

namespace velkor::console {
namespace {

// Ends every command-line error and starts the --help answer.
constexpr std::string_view kUsage = "用法: velkor [--shell web|desktop|none]\n";

constexpr std::string_view kHelp =
    "\n"
    "选项:\n"
    "  --shell desktop   窗口与托盘（有显示时的默认）\n"
    "  --shell web       浏览器控制台：打印其地址，不自行打开浏览器（没有显示时的默认）\n"
    "  --shell none      无界面运行\n"
    "  --help            显示本说明\n"
    "  --version         显示版本\n"
    "\n"
    "环境变量:\n"
    "  VELKOR_WEB_PORT             控制台端口（默认 17880；0 为任选空闲端口）\n"
    "  VELKOR_WEB_LISTENERS        在线更新重启时程序自己设置（沿用的控制台监听套接字）\n"
    "  VELKOR_PLATFORM_ENDPOINT    云平台地址（代替构建时内置的地址）\n"
    "  VELKOR_PLATFORM_UC_URL      云平台用户中心的网址（代替构建时内置的网址）\n"
    "  VELKOR_PLATFORM_CA_FILE     自建云平台的根证书（PEM 文件）\n"
    "  VELKOR_PLATFORM_PUBKEY      再信任一把平台签名公钥（Base64），商店分发包可由它签名\n"
    "  VELKOR_SECRETBOX_KEY        凭证封装钥（32 字节，hex 或 Base64），代替 db/secretbox.key\n"
    "  VELKOR_QQ_API_BASE          QQ 开放平台 OpenAPI 地址（代替 https://api.sgroup.qq.com）\n"
    "  VELKOR_QQ_SANDBOX_API_BASE  沙箱 OpenAPI 地址（代替 https://sandbox.api.sgroup.qq.com）\n"
    "  VELKOR_QQ_TOKEN_URL         获取接口调用凭证的地址（代替 "
    "https://bots.qq.com/app/getAppAccessToken）\n"
    "  NO_COLOR                    设置后日志不着色\n"
    "  DISPLAY, WAYLAND_DISPLAY    桌面显示；都未设置时不打开窗口\n"
    "  XDG_DATA_HOME               数据保护密钥在其下的 velkor/ 中（默认 ~/.local/share）\n";

// Exact, case-sensitive match: "Web" or an empty value gives nothing, which choose_shell reports
// as an unknown shell.
std::optional<ShellKind> shell_named(std::string_view name) {
  if (name == "web") return ShellKind::kWeb;
  if (name == "desktop") return ShellKind::kDesktop;
  if (name == "none") return ShellKind::kNone;
  return std::nullopt;
}

// The problem, a newline, then the usage line, with exit code 2.
ShellChoiceError usage(std::string_view problem) {
  return {std::string(problem) + "\n" + std::string(kUsage), 2};
}

}  // namespace

std::expected<ShellKind, ShellChoiceError> choose_shell(std::span<const std::string_view> args,
                                                        bool desktop_built, bool display_present) {
  std::optional<ShellKind> chosen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view value;
    if (args[i] == "--shell") {
      // "--shell" as the last argument has no value to take.
      if (i + 1 == args.size()) return std::unexpected(usage("--shell 缺少取值"));
      value = args[++i];
    } else if (args[i].starts_with("--shell=")) {
      // Skips the eight characters of "--shell="; "--shell=" alone leaves an empty value, refused
      // below.
      value = args[i].substr(8);
    } else {
      // Any other argument, --help and --version included, is refused here.
      return std::unexpected(usage("未知参数: " + std::string(args[i])));
    }
    // Checked before the value is read, so a second --shell is refused even when it names the same
    // shell.
    if (chosen) return std::unexpected(usage("--shell 只能给一次"));
    chosen = shell_named(value);
    if (!chosen) return std::unexpected(usage("未知界面: " + std::string(value)));
  }
  // No option given: for example, desktop built but no display gives web.
  if (!chosen) chosen = desktop_built && display_present ? ShellKind::kDesktop : ShellKind::kWeb;
  // Reached only by an explicit --shell desktop, since the default never picks desktop without
  // both flags.
  if (*chosen == ShellKind::kDesktop && !desktop_built) {
    return std::unexpected(ShellChoiceError{
        "此版本尚未包含桌面界面（窗口与托盘）。请使用 --shell web 在浏览器中打开控制台，"
        "或使用 --shell none 无界面运行。\n",
        1});
  }
  if (*chosen == ShellKind::kDesktop && !display_present) {
    return std::unexpected(ShellChoiceError{
        "没有可用的显示（DISPLAY 或 WAYLAND_DISPLAY 未设置），桌面界面无法打开。请使用 --shell web "
        "在浏览器中打开控制台，或使用 --shell none 无界面运行。\n",
        1});
  }
  return *chosen;
}

std::optional<std::string> help_or_version(std::span<const std::string_view> args) {
  for (const auto arg : args) {
    // The first of the two found wins: "--version --help" answers with the version.
    if (arg == "--help") return std::string(kUsage) + std::string(kHelp);
    if (arg == "--version") return "velkor " + std::string(core::kFrameworkVersion) + "\n";
  }
  return std::nullopt;
}

bool display_present() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as no display.
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace velkor::console
