#include "support/spreadsheet_fixtures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/process.h"

namespace testsupport {
namespace fs = std::filesystem;

std::string xlsx_writer_path() {
  return std::string(APP_BINARY_DIR) + "/tests/xlsx_fixture_writer";
}

namespace {

void run_tool(std::vector<std::string> argv, std::chrono::milliseconds timeout,
              const std::string& what) {
  ChildProcess child(std::move(argv), {}, false);
  auto status = child.wait_exit(timeout);
  if (!status || *status != 0)
    throw std::runtime_error(what + " failed (status " +
                             (status ? std::to_string(*status) : std::string("timeout")) +
                             "): " + child.stderr_text());
}

}  // namespace

void write_xlsx_rows(const std::string& xlsx_path,
                     const std::vector<std::vector<std::string>>& rows) {
  const std::string tsv = xlsx_path + ".tsv";
  {
    std::ofstream out(tsv, std::ios::binary);
    for (const auto& row : rows) {
      for (size_t i = 0; i < row.size(); ++i) out << (i ? "\t" : "") << row[i];
      out << "\n";
    }
  }
  run_tool({xlsx_writer_path(), "--from-tsv", tsv, xlsx_path}, std::chrono::seconds(30),
           "xlsx_fixture_writer");
  fs::remove(tsv);
}

void libreoffice_convert(const std::vector<std::string>& inputs, const std::string& out_dir) {
  std::vector<std::string> argv = {
      "/usr/bin/soffice", "--headless",
      "--norestore",      "-env:UserInstallation=file://" + out_dir + "/.lo-profile",
      "--convert-to",     "xlsx",
      "--outdir",         out_dir};
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  run_tool(argv, std::chrono::seconds(180), "soffice --convert-to xlsx");
  std::error_code ec;
  fs::remove_all(out_dir + "/.lo-profile", ec);
  for (const auto& in : inputs) {
    const fs::path want = fs::path(out_dir) / fs::path(in).filename().replace_extension(".xlsx");
    if (!fs::exists(want)) throw std::runtime_error("LibreOffice wrote no " + want.string());
  }
}

std::string cached_fixture_dir(const std::string& name,
                               const std::function<void(const std::string&)>& build) {
  const fs::path root = fs::path(APP_BINARY_DIR) / "test-fixtures";
  fs::create_directories(root);
  const fs::path dir = root / name;
  const fs::path done = root / (name + ".done");
  const int lock = ::open((root / (name + ".lock")).c_str(), O_CREAT | O_RDWR, 0644);
  if (lock < 0) throw std::runtime_error("cannot open fixture lock");
  ::flock(lock, LOCK_EX);
  try {
    if (!fs::exists(done)) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      fs::create_directories(dir);
      build(dir.string());
      std::ofstream(done) << "ok\n";
    }
  } catch (...) {
    ::close(lock);
    throw;
  }
  ::close(lock);  // also releases the lock
  return dir.string();
}

}  // namespace testsupport
