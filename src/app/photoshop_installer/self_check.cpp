#include <stdexcept>
#include <string>

#include "app/photoshop_installer/detail/plist.h"
#include "app/photoshop_installer/photoshop_installer.h"

namespace app::photoshop_installer {

void self_check() {
  static const char kBinary[] =
      "\x62\x70\x6c\x69\x73\x74\x30\x30\xd1\x01\x02\x5f\x10\x12\x43\x46\x42\x75\x6e\x64\x6c\x65\x49"
      "\x64\x65\x6e\x74\x69\x66\x69\x65\x72\x5f\x10\x13\x63\x6f\x6d\x2e\x61\x64\x6f\x62\x65\x2e\x50"
      "\x68\x6f\x74\x6f\x73\x68\x6f\x70\x08\x0b\x20\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00"
      "\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x36";
  const char* xml =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
      "<string>com.adobe.Photoshop</string></dict></plist>";
  for (std::string_view bytes :
       {std::string_view(kBinary, sizeof kBinary - 1), std::string_view(xml)}) {
    auto info = detail::parse_plist(bytes);
    if (!info || info->value("CFBundleIdentifier", "") != PHOTOSHOP_BUNDLE_ID)
      throw std::runtime_error("Info.plist 解析异常");
  }
  // The plug-in must ship beside the program.
  if (bundled_plugin_version(default_environment()).empty())
    throw std::runtime_error("插件清单没有版本号");
}

}  // namespace app::photoshop_installer
