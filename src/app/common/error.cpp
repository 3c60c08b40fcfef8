#include "app/common/error.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <typeinfo>

namespace app {

AppError::AppError(ErrorCode code, std::string user_text, nlohmann::json extra, std::string detail)
    : std::runtime_error(user_text),
      code_(code),
      user_text_(std::move(user_text)),
      extra_(std::move(extra)),
      detail_(std::move(detail)) {}

int http_status(ErrorCode code) {
  switch (code) {
    case ErrorCode::kInvalidInput:
      return 400;
    case ErrorCode::kNotSignedIn:
      return 401;
    case ErrorCode::kForbidden:
      return 403;
    case ErrorCode::kNotFound:
      return 404;
    case ErrorCode::kConflict:
      return 409;
    case ErrorCode::kInternal:
      return 500;
    case ErrorCode::kNotImplemented:
      return 501;
    case ErrorCode::kUpstream:
      return 502;
    case ErrorCode::kUnavailable:
      return 503;
    case ErrorCode::kTimeout:
      return 504;
  }
  return 500;
}

namespace {

// What to do about each errno the back end meets on files and folders.
const char* system_error_advice(int value) {
  switch (value) {
    case ENOENT:
      return "文件或文件夹不存在，请检查路径";
    case ENOTDIR:
      return "路径中有一段是文件，不是文件夹，请换一个文件夹";
    case EISDIR:
      return "这是一个文件夹，不是文件，请选择文件";
    case ENAMETOOLONG:
      return "文件名或路径太长，请缩短名称或换一个路径较短的文件夹";
    case EACCES:
    case EPERM:
      return "没有访问权限，请换一个有读写权限的位置，或检查文件的权限";
    case EROFS:
      return "该位置只读，无法写入，请换一个可写的文件夹";
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return "磁盘空间不足，请清理磁盘后重试";
    case EEXIST:
      return "同名的文件或文件夹已存在，请换一个名称";
    case ENOTEMPTY:
      return "文件夹不是空的";
    case ELOOP:
      return "路径中的链接形成了循环，请检查路径";
    case ENOTSUP:
#if defined(EOPNOTSUPP) && EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case ENXIO:
    case ESPIPE:
      return "这不是普通文件（可能是管道或设备），请选择普通文件";
    case EBUSY:
    case ETXTBSY:
      return "文件正被占用，请关闭占用它的程序后重试";
    case EMFILE:
    case ENFILE:
      return "同时打开的文件太多，请稍后重试";
    case EIO:
      return "读写磁盘出错，请检查磁盘或换一个位置";
    case EXDEV:
      return "不能跨磁盘移动，请换一个同一磁盘上的文件夹";
    default:
      return "系统操作失败，请检查路径和权限后重试";
  }
}

}  // namespace

std::string system_error_text(const std::error_code& code) {
  const bool posix =
      code.category() == std::generic_category() || code.category() == std::system_category();
  const std::string advice = posix ? system_error_advice(code.value()) : "操作失败，请重试";
  return advice + "（" + code.message() + "）";
}

std::string system_error_text(int errno_value) {
  return system_error_text(std::error_code(errno_value, std::generic_category()));
}

std::string type_name(const std::exception& e) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  return out;
}

}  // namespace app
