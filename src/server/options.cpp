#include "server/options.h"

#include <algorithm>

#include "app/batch_cutout/batch_cutout.h"
#include "app/common/app_data.h"
#include "app/common/text.h"
#include "app/common/version.h"
#include "app/gateway/gateway.h"
#include "app/platform/paths.h"
#include "app/platform/system_info.h"
#include "app/providers/https.h"
#include "app/providers/registry.h"
#include "server/api_frame.h"

namespace server {

namespace {

int env_port_value(const char* variable, const char* value, int fallback) {
  if (!value || app::trim(value).empty()) return fallback;
  long long n = 0;
  if (!app::parse_int(value, n) || n < 0 || n > 65535) throw BadEnvironmentPort{variable, value};
  return static_cast<int>(n);
}

void apply_flag(const std::vector<std::string>& args, const std::string& flag, int& port,
                std::vector<std::string>& warnings) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != flag) continue;
    if (i + 1 >= args.size()) return;
    long long n = 0;
    if (!app::parse_int(args[i + 1], n) || n < 0 || n > 65535)
      warnings.push_back("[server] WARN 忽略非法参数 " + flag + " '" + args[i + 1] + "'");
    else if (n != 0)
      port = static_cast<int>(n);
    return;
  }
}

// "--port=N", "--bridge-port=N" and "--selftest-import=NAME" read as the flag followed by
// its value, as the text toolkit reads its flags.
std::vector<std::string> split_equals_forms(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& a : args) {
    const size_t eq = a.find('=');
    const std::string flag = a.substr(0, eq);
    if (eq != std::string::npos &&
        (flag == "--port" || flag == "--bridge-port" || flag == "--selftest-import")) {
      out.push_back(flag);
      out.push_back(a.substr(eq + 1));
    } else {
      out.push_back(a);
    }
  }
  return out;
}

// Arguments the process understands; every other one is named in a WARN line.
void check_arguments(const std::vector<std::string>& args, ProcessOptions& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--port" || a == "--bridge-port") {
      ++i;  // its value, valid or not, is judged by apply_flag
    } else if (a == "--selftest-import") {
      if (i + 1 < args.size() && !o.selftest_import) o.selftest_import = args[i + 1];
      ++i;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else {
      o.warnings.push_back("[server] WARN 忽略未知参数 '" + a + "'");
    }
  }
}

struct EnvRow {
  const char* name;
  std::string meaning;
};

// One row per environment variable the back end reads.
std::vector<EnvRow> environment_rows() {
  return {
      {"ZELVOR_PORT", "本地 API 端口，默认 18787"},
      {"ZELVOR_BRIDGE_PORT", "桥接 HTTP 端口，默认 8787（插件只连 8787）"},
      {"ZELVOR_BRIDGE_WS_PORT", "桥接 WebSocket 端口，默认 8788（仅供测试，插件只连 8788）"},
      {"ZELVOR_APP_DATA_DIR", "应用数据目录（config.ini、缓存与索引），默认见下"},
      {"ZELVOR_ALLOWED_ORIGIN", std::string("允许的前端来源，默认 ") + kDefaultAllowedOrigin},
      {app::gateway::GATEWAY_BASE_URL_ENV,
       "网关地址，默认 " + app::gateway::default_gateway_base_url()},
      {app::gateway::DIRECT_BASE_URL_ENV,
       "直连地址，默认 " + app::gateway::default_direct_base_url()},
      {app::providers::CA_BUNDLE_ENV,
       "HTTPS 信任的证书文件，默认程序旁的 cacert.pem，没有时用系统证书库"},
      {app::providers::IMAGE_MODEL_ENV,
       std::string("默认图像模型，默认 ") + app::providers::IMAGE_MODEL_DEFAULT},
      {"ZELVOR_FONT_DIRS", "字体文件夹（用 : 分隔），默认系统字体文件夹"},
      {app::providers::MODELS_FILE_ENV, "模型配置文件，默认 ~/.ombrix/models.json"},
      {"ZELVOR_ORT_LIBRARY",
       "抠图模型与文字检测、识别网络的 ONNX Runtime 运行库，默认程序旁的 libonnxruntime.so.1"},
      {"ZELVOR_TEXT_MODEL_DIR",
       "文字检测、识别网络（ch_PP-OCRv4_det_infer.onnx、ch_PP-OCRv4_rec_infer.onnx、"
       "ppocr_keys_v1.txt）所在文件夹，默认程序所在文件夹；缺少时用传统检测、不做本地识别"},
      {app::batch_cutout::MODEL_URLS_ENV,
       "抠图模型下载地址（逗号分隔，依次尝试），默认构建时的镜像和模型站"},
      {app::batch_cutout::MODEL_SHA256_ENV,
       "抠图模型文件的 SHA-256，默认构建时的 CUTOUT_MODEL_SHA256，未设时为发布的模型文件"},
      {app::batch_cutout::MODEL_SIZE_ENV,
       "抠图模型文件的字节数（先于 SHA-256 校验，下载不超过它），默认随校验值：发布的模型文件为 "
       "972666916"},
      {"ZELVOR_MIMO_HOST_MARKER", "模型配置里标记语音识别服务的地址片段，默认 xiaomimimo.com"},
      {"ZELVOR_TEST_OSASCRIPT",
       "仅供测试：代替 /usr/bin/osascript 运行的程序，并在任何系统上启用脚本执行"},
      {"ZELVOR_TEST_APPLICATIONS_DIR", "仅供测试：查找 Photoshop 时代替 /Applications 的文件夹"},
      {"ZELVOR_PSD_BATCH_TIME_SCALE", "仅供测试：模板批处理所有等待时间的倍数（0-1），默认 1"},
      {"ZELVOR_BATCH_WORKERS",
       "批处理（识别、改图、抠图、拆层）共用的工作线程数，默认本进程可用的处理器数"},
      {"ZELVOR_MAX_CONNECTIONS",
       "本地接口同时处理的连接数上限（其中十六分之一留给一次发完的请求），默认 64"},
  };
}

}  // namespace

std::string runtime_field() {
#ifdef __clang__
  std::string compiler = std::string("clang-") + __clang_version__;
#else
  std::string compiler = std::string("gcc-") + __VERSION__;
#endif
  for (char& c : compiler)
    if (c == ' ') c = '_';
  return "runtime=" + compiler + "/" + app::platform::c_library_version();
}

std::string version_text() {
  return std::string("server ") + app::APP_VERSION + " " + runtime_field();
}

std::string usage_text() {
  std::string t =
      "用法：server [--port N] [--bridge-port N]\n"
      "      server --selftest-import NAME\n"
      "      server --help | --version\n"
      "\n"
      "Zelvor电商 本地后端：在 127.0.0.1 上提供 JSON/HTTP 接口，并为 Photoshop 插件提供桥接\n"
      "（HTTP 8787，WebSocket 8788）。可以接受请求时输出 \"[server] READY port={PORT} version=" +
      std::string(app::APP_VERSION) +
      "\"；Ctrl-C 或 SIGTERM 结束进程。\n"
      "\n"
      "参数：\n"
      "  --port N, --port=N      本地 API 端口，优先于 ZELVOR_PORT（0 表示未指定）\n"
      "  --bridge-port N         桥接 HTTP 端口，优先于 ZELVOR_BRIDGE_PORT（仅供诊断）\n"
      "  --selftest-import NAME  检查组件 NAME 能否初始化，输出 OK 或 FAIL "
      "后结束；不占端口、不写文件\n"
      "  --help, -h              显示本说明\n"
      "  --version               显示版本和运行时\n"
      "\n"
      "环境变量（未设置或为空时用默认值）：\n";
  for (const EnvRow& row : environment_rows()) {
    std::string name = row.name;
    name.resize(std::max<size_t>(name.size() + 2, 26), ' ');
    t += "  " + name + row.meaning + "\n";
  }
  t += "\n"
       "系统环境变量：HOME（用户主目录）、TMPDIR（临时文件夹）；Windows 上还有 TEMP、APPDATA、\n"
       "  WINDIR、ProgramFiles、ProgramFiles(x86)\n"
       "\n"
       "退出状态：\n"
       "  0  正常结束（被中断），--help，--version，--selftest-import 成功\n"
       "  1  --selftest-import 失败\n"
       "  3  API 端口绑定失败（端口被占用或被系统保留）\n"
       "  4  其他启动失败（环境变量里的端口不是 0-65535 的整数、应用数据目录不可用等）\n"
       "\n"
       "应用数据目录：" +
       app::platform::path_to_utf8(app::app_data_dir()) +

       "\n"
       "  （ZELVOR_APP_DATA_DIR 未设置时为 ~/.config/Zelvor电商，macOS 为 "
       "~/Library/Application Support/Zelvor电商）\n";
  return t;
}

ProcessOptions resolve_options(const char* env_port, const char* env_bridge_port,
                               const std::vector<std::string>& raw_args,
                               const char* env_bridge_ws_port) {
  ProcessOptions o;
  const std::vector<std::string> args = split_equals_forms(raw_args);
  check_arguments(args, o);
  // Help, version and the self-test answer even when the environment holds a bad port.
  if (o.help || o.version || o.selftest_import) return o;
  o.port = env_port_value("ZELVOR_PORT", env_port, kDefaultPort);
  o.bridge_port = env_port_value("ZELVOR_BRIDGE_PORT", env_bridge_port, kDefaultBridgePort);
  o.bridge_ws_port =
      env_port_value("ZELVOR_BRIDGE_WS_PORT", env_bridge_ws_port, kDefaultBridgeWsPort);
  if (o.bridge_ws_port == 0) o.bridge_ws_port = kDefaultBridgeWsPort;
  apply_flag(args, "--port", o.port, o.warnings);
  apply_flag(args, "--bridge-port", o.bridge_port, o.warnings);
  return o;
}

std::string bind_failure_reason(const std::string& code, int port) {
  const std::string p = std::to_string(port);
  if (code == "10013" || code == "13" || code == "EACCES" || code == "PermissionError")
    return "端口 " + p + " 被系统保留或拒绝绑定（错误 " + code +
           "）。Windows 上 netsh int ipv4 show excludedportrange protocol=tcp "
           "可查看保留段；用 ZELVOR_PORT 或 --port 换一个端口即可绕开。";
  return "端口 " + p + " 已被其它进程占用（错误 " + code +
         "）。请先关闭残留的旧版后台进程后重试（Windows: taskkill /f /im server.exe；macOS: "
         "退出「Zelvor电商」App，或 lsof -nP -iTCP:8787 -t 拿到 PID 后 kill）。注意：8787/8788 是 "
         "UXP 插件写死的桥接端口，换 --port 只能绕开 API 端口，若 8787 也被占用仍会启动失败。";
}

}  // namespace server
