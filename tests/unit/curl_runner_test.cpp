/*
 * Checks RunCurl and RunCurlQuiet, which run the curl program with an argument list and report a
 * status code text, the captured output and an optional error. Stdout is captured around each
 * RunCurl call because a failure is expected to print one line there, or nothing when curl cannot
 * be found.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/curl_runner.h"
#include "test_support.h"

namespace opsgate {
namespace {

using testing_support::ClosedPort;
using testing_support::ScopedPath;

TEST(CurlRunner, MissingCurlGives503AndPrintsNothing) {
  // ScopedPath points PATH at a directory that does not exist for the rest of this test, so curl
  // cannot be found.
  ScopedPath path("/nonexistent-dir");
  testing::internal::CaptureStdout();
  CurlOutcome out = RunCurl({"--version"});
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.code, "503");
  EXPECT_EQ(out.output, "");
  ASSERT_TRUE(out.error.has_value());
  EXPECT_NE(out.error->find("not found in PATH"), std::string::npos);
  EXPECT_EQ(printed, "");
  // RunCurlQuiet returns only the error: a value means failure and std::nullopt means success.
  EXPECT_TRUE(RunCurlQuiet({"--version"}).has_value());
}

TEST(CurlRunner, NonZeroExitGives504AndTheLine) {
  std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  testing::internal::CaptureStdout();
  CurlOutcome out = RunCurl({"-XPUT", url});
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.code, "504");
  // curl exits with status 7 when it cannot connect; that status becomes the error text, and the
  // code is "504".
  EXPECT_EQ(out.error, Error("exit status 7"));
  // The printed line ends with the same error text and a newline.
  EXPECT_EQ(printed, "等待进程退出失败,错误详情： exit status 7\n");
  EXPECT_EQ(RunCurlQuiet({url}), Error("exit status 7"));
}

TEST(CurlRunner, CapturesLargeOutputUnchanged) {
  char dir[] = "/tmp/opsgate-curl-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/big.bin";
  std::string data;
  // 300000 bytes cycling through the values 0 to 250 include zero bytes and non-text bytes, so a
  // cut at a NUL or any conversion of the output would show as a mismatch.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i % 251);
  std::ofstream(file, std::ios::binary) << data;

  CurlOutcome out = RunCurl({"-s", "file://" + file});
  EXPECT_EQ(out.code, "200");
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.output, data);
  EXPECT_EQ(RunCurlQuiet({"-s", "file://" + file}), std::nullopt);
  unlink(file.c_str());
  rmdir(dir);
}

TEST(CurlRunner, ArgumentsReachCurlUnchanged) {
  // An argument with blanks and shell characters stays one argument.
  CurlOutcome out = RunCurl({"-s", "--write-out", "%{url_effective} $(echo no) `x` ;|", "file:///dev/null"});
  // --write-out prints the effective URL and then the rest literally; the $(...) and backquotes
  // come back unexpanded, so no shell ran in between.
  EXPECT_EQ(out.code, "200");
  EXPECT_EQ(out.output, "file:///dev/null $(echo no) `x` ;|");
}

}  // namespace
}  // namespace opsgate
