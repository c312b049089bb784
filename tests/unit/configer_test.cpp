/*
 * Tests the Configer. It loads an ini file from a search folder that is made absolute, looks up
 * keys by dotted path without regard to case, reads values as ints, words and tables, and applies
 * overrides. It also writes the content back or to a copy, and watches the file for changes. Each
 * ConfigerTest gets its own temporary folder, made in SetUp and removed in TearDown, with file_ as
 * the config.ini inside it. Loaded writes a text there and loads a new Configer from it. WriteFile
 * and WriteByRename change the file in place or by replacement, and WaitFor polls for the effects
 * of the watch thread.
 */
#include "configstore/configer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace opsgate {
namespace {

namespace fs = std::filesystem;
using LoadStatus = Configer::LoadStatus;

// Truncates and writes in place, so the file keeps its inode; WriteByRename gives the path a new
// one instead.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes through a new file renamed over the old one, as editors do.
void WriteByRename(const std::string& path, const std::string& text) {
  // The new file sits in the same folder, so the rename stays on one file system and replaces the
  // target in one step.
  WriteFile(path + ".new", text);
  fs::rename(path + ".new", path);
}

// Polls every 20 ms for up to 5 s, then checks once more after the deadline so a condition met at
// the very end still counts; the watch thread works asynchronously, so its effects can only be
// awaited this way.
bool WaitFor(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class ConfigerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of pattern; a
    // failure ends the test before dir_ is set.
    std::string pattern = (fs::temp_directory_path() / "configer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = dir_ + "/config.ini";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // EXPECT rather than ASSERT, so a failed load is reported and the Configer is still returned for
  // the caller's own checks.
  std::unique_ptr<Configer> Loaded(const std::string& text) {
    WriteFile(file_, text);
    auto c = std::make_unique<Configer>(dir_, "config", "ini");
    Configer::LoadResult r = c->Load();
    EXPECT_EQ(r.status, LoadStatus::kOk) << r.error;
    return c;
  }

  std::string dir_;
  std::string file_;
};

// Runs a piece of a test with another working directory and file mask.
class InDirectory {
 public:
  // Fixing the mask makes the modes of created files independent of the mask the test process
  // started with; the old mask and folder come back in the destructor, at the end of the enclosing
  // scope.
  explicit InDirectory(const std::string& dir) : old_mask_(::umask(022)) {
    char buf[PATH_MAX];
    old_ = ::getcwd(buf, sizeof buf);
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~InDirectory() {
    EXPECT_EQ(::chdir(old_.c_str()), 0);
    ::umask(old_mask_);
  }

 private:
  std::string old_;
  mode_t old_mask_;
};

// Without the file, ConfigFile stays empty and every read gives ""; a folder named config.ini is
// still kNotFound.
TEST_F(ConfigerTest, LoadNotFound) {
  Configer c(dir_, "config", "ini");
  Configer::LoadResult r = c.Load();
  EXPECT_EQ(r.status, LoadStatus::kNotFound);
  EXPECT_EQ(r.error, "config file \"config.ini\" not found in " + dir_);
  EXPECT_EQ(c.ConfigFile(), "");
  EXPECT_EQ(c.ReadText("s.k"), "");

  // A folder of that name is no configuration file.
  fs::create_directory(file_);
  EXPECT_EQ(c.Load().status, LoadStatus::kNotFound);
  EXPECT_EQ(c.ConfigFile(), "");
}

// A relative search folder is resolved against the working directory when the Configer is built,
// with "./" and the trailing "/" gone: "./conf/" inside dir_ becomes dir_ + "/conf".
TEST_F(ConfigerTest, SearchFolderIsMadeAbsolute) {
  fs::create_directory(dir_ + "/conf");
  WriteFile(dir_ + "/conf/config.ini", "[s]\nk=1\n");
  InDirectory in(dir_);
  Configer c("./conf/", "config", "ini");
  EXPECT_EQ(c.SearchDir(), dir_ + "/conf");
  EXPECT_EQ(c.Load().status, LoadStatus::kOk);
  EXPECT_EQ(c.ConfigFile(), dir_ + "/conf/config.ini");
}

// A failed reload, whether a parse error or a path that cannot be read, keeps the last good
// values, and for the unreadable path the error names the file.
TEST_F(ConfigerTest, FailedLoadKeepsContent) {
  auto c = Loaded("[s]\nk=1\n");
  EXPECT_EQ(c->ConfigFile(), file_);
  EXPECT_EQ(c->ReadText("s.k"), "1");

  WriteFile(file_, "[s]\nk=2\nbroken line\n");
  Configer::LoadResult r = c->Load();
  EXPECT_EQ(r.status, LoadStatus::kFailed);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(c->ReadText("s.k"), "1");

  // The known file turns into a folder: reading it fails.
  fs::remove(file_);
  fs::create_directory(file_);
  r = c->Load();
  EXPECT_EQ(r.status, LoadStatus::kFailed);
  EXPECT_NE(r.error.find(file_), std::string::npos) << r.error;
  EXPECT_EQ(c->ReadText("s.k"), "1");
}

// On a first load, a parse error still records the file that was found but stores nothing, so
// RenderText is empty.
TEST_F(ConfigerTest, FirstLoadParseErrorLeavesStoreEmpty) {
  WriteFile(file_, "a=1\nno delimiter here\n");
  Configer c(dir_, "config", "ini");
  EXPECT_EQ(c.Load().status, LoadStatus::kFailed);
  EXPECT_EQ(c.ConfigFile(), file_);
  EXPECT_EQ(c.ReadText("default.a"), "");
  EXPECT_EQ(c.RenderText(), "");
}

// Keys match in any case, and a dotted key inside a section nests like a section path. For the
// same path the later definition wins, even when a section turns an earlier text into a table, as
// in the fourth case. Keys before any section live under "default". A lookup that stops at a
// table, or goes past a text, gives "".
TEST_F(ConfigerTest, Lookup) {
  struct Case {
    const char* file;
    const char* key;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"[a.b]\nc=deep\n", "a.b.c", "deep"},
      {"[a]\nb.c=dotted\n", "a.b.c", "dotted"},
      {"[a.b]\nc=deep\n[a]\nb.c=dotted\n", "a.b.c", "dotted"},
      {"[a]\nb.c=x\n[a.b.c]\nd=y\n", "a.b.c.d", "y"},
      {"[Global]\npageNo=7\n", "global.pageNo", "7"},
      {"[Global]\npageNo=7\n", "GLOBAL.PAGENO", "7"},
      {"[Global]\npageNo=7\n", "global.pageno", "7"},
      {"[Global]\npageNo=7\n", "global", ""},
      {"[Global]\npageNo=7\n", "global.pageNo.more", ""},
      {"top=1\n", "default.top", "1"},
      {"top=1\n", "top", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " / " + c.key);
    auto store = Loaded(c.file);
    EXPECT_EQ(store->ReadText(c.key), c.expected);
  }
}

// Accepts a sign, the prefixes 0x, 0b and 0o, a leading 0 for octal, single "_" between digits or
// after a prefix, and a fraction made only of zeros. Anything else, overflow included, reads as 0.
// So "010" is 8 and "08" is 0 because 8 is no octal digit. "30.00" is 30 while "30.5" and "30."
// are 0. INT64_MIN is reached only through the minus sign.
TEST_F(ConfigerTest, ReadInt) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"010", 8},
      {"0x1F", 31},
      {"0X1f", 31},
      {"1_000", 1000},
      {"30.00", 30},
      {"0.0", 0},
      {"-5", -5},
      {"+7", 7},
      {"0", 0},
      {"0b101", 5},
      {"0o17", 15},
      {"0O17", 15},
      {"0_7", 7},
      {"0x_1f", 31},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-0x8000000000000000", INT64_MIN},
      {"30.5", 0},
      {"abc", 0},
      {"", 0},
      {"30.", 0},
      {"0x", 0},
      {"08", 0},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"_1", 0},
      {"1_", 0},
      {"1__0", 0},
      {"0x_", 0},
      {"0b102", 0},
      {"-", 0},
      {" 5", 0},
      {".0", 0},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE("\"" + text + "\"");
    // Values come in through SetOverride, so no file is needed for these cases.
    Configer c(dir_, "config", "ini");
    c.SetOverride("t.v", text);
    EXPECT_EQ(c.ReadInt("t.v"), expected);
  }
  Configer empty(dir_, "config", "ini");
  EXPECT_EQ(empty.ReadInt("t.absent"), 0);
  // Also checks that the ';' comment after the value is cut off and that the key matches in
  // another case.
  auto loaded = Loaded("[global]\ndelayupdateseconds = 30.00 ; seconds\n");
  EXPECT_EQ(loaded->ReadInt("global.delayUpdateSeconds"), 30);
}

// Splits only on whitespace, including the newline and tab inside a backtick-quoted value, so
// commas stay inside words; a missing key or a section gives an empty list.
TEST_F(ConfigerTest, ReadWords) {
  auto c = Loaded("[s]\nlist = a,b  c\nmulti=`x\n y\tz `\nsection.inner=q\n");
  EXPECT_EQ(c->ReadWords("s.list"), (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(c->ReadWords("s.multi"), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_TRUE(c->ReadWords("s.absent").empty());
  EXPECT_TRUE(c->ReadWords("s").empty());
}

// ReadTable parses a text value as a JSON object, or turns a section into an object with
// lower-cased keys. Any other value, a parse failure or a missing key gives an empty object. The
// semi and hash cases are empty because, as elsewhere, an unquoted ';' or '#' starts a comment and
// cuts the JSON short; the backtick form keeps it whole. ReadTextTable keeps string members as
// text and gives "" for numbers, booleans, nulls, arrays and objects.
TEST_F(ConfigerTest, ReadTableAndTextTable) {
  auto c = Loaded(
      "[dingdingwebhook]\n"
      "listRebots = {\"Proj\": {\"prod\": {\"accessToken\": \"T\", \"secret\": \"S\"}},"
      " \"s\": \"str\", \"n\": 1.5, \"b\": true, \"z\": null, \"arr\": [1, \"x\"]}\n"
      "semi = {\"a\": \"x;y\"}\n"
      "hash = {\"a\": \"x#y\"}\n"
      "quoted = `{\"a\": \"x;y\"}`\n"
      "notobj = [1, 2]\n"
      "bad = {oops\n"
      "[robots.Proj]\n"
      "Token=abc\n"
      "[robots.Proj.sub]\n"
      "k=v\n");

  nlohmann::json robots = c->ReadTable("dingdingwebhook.listrebots");
  EXPECT_EQ(robots["Proj"]["prod"]["accessToken"], "T");
  EXPECT_EQ(robots["Proj"]["prod"]["secret"], "S");
  EXPECT_EQ(robots["n"], 1.5);
  EXPECT_EQ(robots["b"], true);
  EXPECT_TRUE(robots["z"].is_null());
  EXPECT_EQ(robots["arr"], nlohmann::json::parse("[1, \"x\"]"));

  const nlohmann::json empty = nlohmann::json::object();
  EXPECT_EQ(c->ReadTable("dingdingwebhook.semi"), empty);
  EXPECT_EQ(c->ReadTable("dingdingwebhook.hash"), empty);
  EXPECT_EQ(c->ReadTable("dingdingwebhook.quoted"), nlohmann::json::parse("{\"a\":\"x;y\"}"));
  EXPECT_EQ(c->ReadTable("dingdingwebhook.notobj"), empty);
  EXPECT_EQ(c->ReadTable("dingdingwebhook.bad"), empty);
  EXPECT_EQ(c->ReadTable("dingdingwebhook.absent"), empty);
  EXPECT_TRUE(c->ReadTable("dingdingwebhook.absent").is_object());
  EXPECT_EQ(c->ReadTable("robots"),
            nlohmann::json::parse("{\"proj\":{\"token\":\"abc\",\"sub\":{\"k\":\"v\"}}}"));

  using TextTable = std::map<std::string, std::string>;
  EXPECT_EQ(c->ReadTextTable("dingdingwebhook.listRebots"),
            (TextTable{{"Proj", ""}, {"s", "str"}, {"n", ""}, {"b", ""}, {"z", ""}, {"arr", ""}}));
  EXPECT_EQ(c->ReadTextTable("robots.proj"), (TextTable{{"token", "abc"}, {"sub", ""}}));
  EXPECT_TRUE(c->ReadTextTable("dingdingwebhook.semi").empty());
  EXPECT_TRUE(c->ReadTextTable("absent").empty());
}

// Overrides are looked up before file values, outlive a successful reload that changes the file,
// and are written by WriteBack.
TEST_F(ConfigerTest, OverridesWinAndSurviveReload) {
  auto c = Loaded("[svc]\nserviceList={\"a\":\"1\"}\nnotifiedperson=ann\n");
  using TextTable = std::map<std::string, std::string>;
  EXPECT_EQ(c->ReadTextTable("svc.servicelist"), (TextTable{{"a", "1"}}));

  c->SetOverride("svc.serviceList", "{\"b\":\"2\"}");
  EXPECT_EQ(c->ReadTextTable("svc.servicelist"), (TextTable{{"b", "2"}}));

  WriteFile(file_, "[svc]\nserviceList={\"c\":\"3\"}\nnotifiedperson=bob\n");
  ASSERT_EQ(c->Load().status, LoadStatus::kOk);
  EXPECT_EQ(c->ReadTextTable("svc.servicelist"), (TextTable{{"b", "2"}}));
  EXPECT_EQ(c->ReadText("svc.notifiedperson"), "bob");

  // An override through a text value turns it into a table.
  c->SetOverride("x", "text");
  c->SetOverride("X.y", "deeper");
  EXPECT_EQ(c->ReadText("x.y"), "deeper");
  EXPECT_EQ(c->ReadText("x"), "");

  // WriteBack is expected to write lower-cased keys in sorted order within each section, with a
  // blank line between sections; the overridden text x is gone and only the [x] table remains.
  ASSERT_FALSE(c->WriteBack().has_value());
  EXPECT_EQ(ReadFile(file_),
            "[svc]\nnotifiedperson=bob\nservicelist={\"b\":\"2\"}\n\n[x]\ny=deeper\n");
}

// Comments and spacing are dropped and names lower-cased. Top-level keys come first without a
// header, and plain double quotes are removed. A value with a leading space gets double quotes,
// and one holding ';' or '#' keeps its backticks. Loading the output again gives the same values
// and the same rendering.
TEST_F(ConfigerTest, WriteBackRoundTrip) {
  auto c = Loaded(
      "; settings\n"
      "Top = 1\n"
      "[Global]\n"
      "pageNo = 3   # page\n"
      "servicelist = a b\n"
      "[svc.Inner]\n"
      "Name = \"quoted\"\n"
      "Pattern = `a;b#c`\n");
  c->SetOverride("Global.Lead", " spaced");
  ASSERT_FALSE(c->WriteBack().has_value());
  const std::string expected =
      "top=1\n"
      "\n"
      "[global]\n"
      "lead=\" spaced\"\n"
      "pageno=3\n"
      "servicelist=a b\n"
      "\n"
      "[svc.inner]\n"
      "name=quoted\n"
      "pattern=`a;b#c`\n";
  EXPECT_EQ(ReadFile(file_), expected);
  EXPECT_EQ(c->RenderText(), expected);

  Configer again(dir_, "config", "ini");
  ASSERT_EQ(again.Load().status, LoadStatus::kOk);
  EXPECT_EQ(again.ReadText("default.top"), "1");
  EXPECT_EQ(again.ReadText("global.lead"), " spaced");
  EXPECT_EQ(again.ReadText("global.pageNo"), "3");
  EXPECT_EQ(again.ReadText("svc.inner.name"), "quoted");
  EXPECT_EQ(again.ReadText("svc.inner.pattern"), "a;b#c");
  EXPECT_EQ(again.RenderText(), expected);
}

// With no file found there is nowhere to write, so WriteBack returns the not-found error and
// creates nothing.
TEST_F(ConfigerTest, WriteBackWithoutFile) {
  Configer c(dir_, "config", "ini");
  c.SetOverride("s.k", "v");
  Error e = c.WriteBack();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, "config file \"config.ini\" not found in " + dir_);
  EXPECT_FALSE(fs::exists(file_));
}

// Overwriting a 0600 file and creating a new one both end at mode 0644 holding exactly the new
// text, with none of the longer old content left. Three entries means config.ini plus the two
// copies and no leftover temporary file. A missing parent folder gives an error that names the
// path.
TEST_F(ConfigerTest, WriteCopyCreatesReadableFile) {
  auto c = Loaded("[s]\nk=v\n");
  InDirectory in(dir_);
  WriteFile("copy.ini", "old contents that are longer than the new ones\n");
  ::chmod("copy.ini", 0600);
  ASSERT_FALSE(c->WriteCopy("copy.ini").has_value());
  ASSERT_FALSE(c->WriteCopy("fresh.ini").has_value());
  for (const char* name : {"copy.ini", "fresh.ini"}) {
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(::stat(name, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFile(name), "[s]\nk=v\n");
  }
  // Only the two files and the configuration remain: no temporary files.
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 3u);

  Error e = c->WriteCopy("missing-folder/copy.ini");
  ASSERT_TRUE(e.has_value());
  EXPECT_NE(e->find("missing-folder/copy.ini"), std::string::npos) << *e;
}

// WriteBack writes through a symlinked config file into its target and leaves the link itself,
// with its relative target, as it was.
TEST_F(ConfigerTest, WriteThroughSymlinkKeepsLink) {
  fs::create_directory(dir_ + "/real");
  fs::create_directory(dir_ + "/conf");
  WriteFile(dir_ + "/real/target.ini", "[s]\nk=1\n");
  fs::create_symlink("../real/target.ini", dir_ + "/conf/config.ini");

  Configer c(dir_ + "/conf", "config", "ini");
  ASSERT_EQ(c.Load().status, LoadStatus::kOk);
  EXPECT_EQ(c.ReadText("s.k"), "1");
  c.SetOverride("s.k", "2");
  ASSERT_FALSE(c.WriteBack().has_value());

  EXPECT_TRUE(fs::is_symlink(dir_ + "/conf/config.ini"));
  EXPECT_EQ(fs::read_symlink(dir_ + "/conf/config.ini"), fs::path("../real/target.ini"));
  EXPECT_EQ(ReadFile(dir_ + "/real/target.ini"), "[s]\nk=2\n");
}

// What a change callback saw; shared with the watch thread.
struct Seen {
  std::mutex mu;
  std::vector<std::string> paths;
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return paths.size();
  }
};

// The lambda holds the shared_ptr, so Seen stays alive for as long as the callback registered on
// the Configer.
std::function<void(const std::string&)> Recorder(const std::shared_ptr<Seen>& seen) {
  return [seen](const std::string& path) {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->paths.push_back(path);
  };
}

// Both a replacement by rename and an in-place write are picked up, and the callback receives the
// file path.
TEST_F(ConfigerTest, WatchReloadsOnChange) {
  auto c = Loaded("[s]\nk=1\n");
  c->StartWatch();
  auto seen = std::make_shared<Seen>();
  c->OnConfigChange(Recorder(seen));

  WriteByRename(file_, "[s]\nk=2\n");
  EXPECT_TRUE(WaitFor([&] { return c->ReadText("s.k") == "2" && seen->Count() > 0; }));
  {
    std::lock_guard<std::mutex> lock(seen->mu);
    ASSERT_FALSE(seen->paths.empty());
    EXPECT_EQ(seen->paths.back(), file_);
  }

  // The count is taken first so that only callbacks caused by the next write satisfy the wait.
  const size_t before = seen->Count();
  WriteFile(file_, "[s]\nk=3\n");
  EXPECT_TRUE(WaitFor([&] { return c->ReadText("s.k") == "3"; }));
  EXPECT_TRUE(WaitFor([&] { return seen->Count() > before; }));

  // A broken file keeps the content but still calls back.
  const size_t before_broken = seen->Count();
  WriteByRename(file_, "[s\n");
  EXPECT_TRUE(WaitFor([&] { return seen->Count() > before_broken; }));
  EXPECT_EQ(c->ReadText("s.k"), "3");
}

TEST_F(ConfigerTest, WatchEndsWhenFileIsRemoved) {
  auto c = Loaded("[s]\nk=1\n");
  c->StartWatch();
  auto seen = std::make_shared<Seen>();
  c->OnConfigChange(Recorder(seen));

  WriteFile(file_, "[s]\nk=2\n");
  ASSERT_TRUE(WaitFor([&] { return c->ReadText("s.k") == "2"; }));
  ASSERT_TRUE(WaitFor([&] { return seen->Count() > 0; }));

  fs::remove(file_);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t before = seen->Count();
  WriteFile(file_, "[s]\nk=3\n");
  WriteByRename(file_, "[s]\nk=4\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(c->ReadText("s.k"), "2");
  EXPECT_EQ(seen->Count(), before);
}

// With no file, StartWatch logs the not-found error on stderr with an "error: " prefix and watches
// nothing.
TEST_F(ConfigerTest, WatchWithoutFileLogs) {
  Configer c(dir_, "config", "ini");
  ::testing::internal::CaptureStderr();
  c.StartWatch();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: config file \"config.ini\" not found in " + dir_ + "\n"),
            std::string::npos)
      << err;
  // Nothing is watched: a file created later is not loaded.
  WriteFile(file_, "[s]\nk=1\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(c.ReadText("s.k"), "");
}

}  // namespace
}  // namespace opsgate
