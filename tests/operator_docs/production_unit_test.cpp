// The systemd unit of docs/production.md (deploy/gateway-httpclient.service)
// passes `systemd-analyze verify` with no complaint: unknown keys and bad
// values are only warnings there, so any output fails the test too. The
// program's installed path is replaced by an executable that exists here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr const char* kInstalledProgram = "/usr/local/bin/gateway-httpclient";

std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  *status = pclose(p);
  return out;
}

TEST(ProductionUnit, PassesSystemdAnalyzeVerify) {
  int status = 0;
  Shell("command -v systemd-analyze", &status);
  if (status != 0) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";

  std::ifstream in(std::string(DEPLOY_DIR) + "/gateway-httpclient.service");
  ASSERT_TRUE(in) << "no unit in " << DEPLOY_DIR;
  std::stringstream text;
  text << in.rdbuf();
  std::string unit = text.str();
  const size_t at = unit.find("ExecStart=" + std::string(kInstalledProgram) + " ");
  ASSERT_NE(at, std::string::npos) << "ExecStart does not run " << kInstalledProgram;
  unit.replace(at + 10, std::string(kInstalledProgram).size(), fs::read_symlink("/proc/self/exe").string());

  const fs::path dir = fs::temp_directory_path() / ("unit-verify-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "gateway-httpclient.service";
  std::ofstream(file) << unit;
  const std::string out = Shell("systemd-analyze verify '" + file.string() + "'", &status);
  fs::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(out, "");

  // The check itself sees faults: a misspelled key is reported.
  fs::create_directories(dir);
  std::string broken = unit;
  broken.replace(broken.find("\nRestart="), 9, "\nRestartt=");
  std::ofstream(file) << broken;
  const std::string complaint = Shell("systemd-analyze verify '" + file.string() + "'", &status);
  fs::remove_all(dir);
  EXPECT_NE(complaint.find("Restartt"), std::string::npos) << complaint;
}

}  // namespace
