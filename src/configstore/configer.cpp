/*
 * Implements the configuration store: a Configer searches its folder once for stem.type, reads the
 * file, parses it with ParseIni, and keeps the resulting tree beside a tree of in-memory
 * overrides, both guarded by one shared mutex. Every read lowercases and splits the dotted key,
 * looks in the overrides and then in the loaded content, and converts the node it finds to the
 * wanted kind. Writes render both trees through RenderIni. StartWatch hands a shared WatchState to
 * a detached thread that reads inotify events for the folder, reloads through Load and then calls
 * the installed callback; the destructor cuts the store loose from that state under its mutex.
 */
#include "configstore/configer.h"
#include "configstore/names.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "common/file_replace.h"
#include "common/log.h"

namespace opsgate {

namespace {

using confignames::kSpace;
using confignames::Lower;
using confignames::SplitDots;


// A folder of "/" yields "/name" rather than "//name"; any other folder gets exactly one
// separator, so "/etc" and "app.ini" give "/etc/app.ini". The watch thread builds event paths the
// same way, which lets them compare equal to the stored file path.
std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// An absolute path for `dir` without ".", ".." or repeated separators.
std::string AbsoluteClean(const std::string& dir) {
  std::string full = dir;
  // A relative path is joined to the working directory, or to "/" when getcwd fails.
  if (full.empty() || full[0] != '/') {
    char buf[PATH_MAX];
    std::string cwd = ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
    full = cwd + "/" + full;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // The cleaning is purely textual: symlinks are not resolved, ".." beyond the root is dropped,
  // and "a/./b/../c" under "/srv" becomes "/srv/a/c". The <= lets the segment after the last slash
  // be read; start then passes the end and the loop stops.
  while (start <= full.size()) {
    size_t slash = full.find('/', start);
    if (slash == std::string::npos) slash = full.size();
    std::string part = full.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// Resolves symlinks and relative parts; a path that does not exist, or any other realpath failure,
// yields an empty string.
std::string RealPathOrEmpty(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Reads a whole file; an error names the file and the system's reason.
Error ReadWholeFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried; errno is saved before close can change it.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return "read " + path + ": " + std::strerror(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *out = std::move(text);
  // No error: std::nullopt is returned only after the whole file has been read.
  return std::nullopt;
}

// The entry that `parts[from..]` leads to inside `table`: at each level the
// longest run of the remaining parts that names an entry and leads on to a
// value is taken.
const IniNode* FindIn(const IniTable& table, const std::vector<std::string>& parts, size_t from) {
  // Tries the longest joined name first, because keys inside a section are stored with their dots
  // intact. For parts a,b,c it looks up "a.b.c", then "a.b" and descends with c, then "a" and
  // descends with b,c. An entry that is text but does not use all parts, or a subtree with no
  // match, makes it fall back to a shorter name.
  for (size_t end = parts.size(); end > from; --end) {
    std::string name = parts[from];
    for (size_t i = from + 1; i < end; ++i) name += "." + parts[i];
    auto it = table.find(name);
    if (it == table.end()) continue;
    if (end == parts.size()) return &it->second;
    if (!it->second.IsText()) {
      if (const IniNode* found = FindIn(it->second.Table(), parts, end)) return found;
    }
  }
  return nullptr;
}

nlohmann::json TableToJson(const IniTable& table) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, node] : table) {
    out[name] = node.IsText() ? nlohmann::json(node.Text()) : TableToJson(node.Table());
  }
  return out;
}

nlohmann::json TextToJsonObject(const std::string& text) {
  // Parsed without exceptions; invalid JSON or any value that is not an object becomes an empty
  // object, so ReadTable always returns an object.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

}  // namespace

bool ParseIntLiteral(std::string_view text, int64_t* out) {
  std::string_view s = text;
  if (s.empty()) return false;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;

  unsigned base = 10;
  bool prefix = false;
  if (s[0] == '0') {
    // A prefix counts only when at least one character follows it; "| 0x20" folds an ASCII capital
    // to lowercase, so "0X1F" is hex. "0x" alone falls to the octal branch and then fails on the
    // "x".
    char marker = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (marker == 'x' || marker == 'o' || marker == 'b') {
      base = marker == 'x' ? 16 : (marker == 'o' ? 8 : 2);
      prefix = true;
      s.remove_prefix(2);
    } else {
      base = 8;  // the leading zero stays, as a digit
    }
  }

  uint64_t value = 0;
  bool any_digit = false;
  bool after_digit = prefix;  // an underscore may follow a base prefix
  for (char c : s) {
    // Rejects a leading underscore and two in a row; a trailing one is caught after the loop
    // through after_digit.
    if (c == '_') {
      if (!after_digit) return false;
      after_digit = false;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Letters are read as digits 10 to 15, so "12a" fails here in base 10 just as "09" fails in
    // octal.
    if (d >= base) return false;
    // Checked before multiplying, so value * base + d never exceeds 2^64-1.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
    value = value * base + d;
    any_digit = true;
    after_digit = true;
  }
  if (!any_digit || !after_digit) return false;

  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // A negative magnitude may reach 2^63, which only INT64_MIN can hold; negating it as int64
    // would overflow, hence the special case: "-0x8000000000000000" yields INT64_MIN.
    if (value > kMaxPositive + 1) return false;
    *out = value == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                     : -static_cast<int64_t>(value);
  } else {
    if (value > kMaxPositive) return false;
    *out = static_cast<int64_t>(value);
  }
  return true;
}

// State shared between a store and its watch thread. The thread keeps it
// alive; a store that goes away clears `owner`, and the thread then stops at
// its next event.
struct Configer::WatchState {
  // Held by the watch thread around its owner checks and the reload, and by the destructor while
  // clearing owner, so an owner seen as non-null under it is not torn down until the lock is
  // released.
  std::mutex mu;
  Configer* owner = nullptr;  // guarded by mu
  // The inotify descriptor; once the thread runs, only WatchLoop closes it, on each of its exits.
  int fd = -1;
  std::string folder;
  std::string file;      // the configuration file as found in the folder
  std::string recorded;  // its real path when last seen; watch thread only
};

Configer::Configer(std::string search_dir, std::string stem, std::string type)
    : search_dir_(AbsoluteClean(search_dir)), stem_(std::move(stem)), type_(std::move(type)) {}

// Clearing owner under the watch mutex waits for a reload in progress; the detached thread keeps
// running until its next read returns, then sees the null owner and closes its descriptor.
Configer::~Configer() {
  if (watch_) {
    std::lock_guard<std::mutex> lock(watch_->mu);
    watch_->owner = nullptr;
  }
}

// The candidate must be a regular file; stat follows symlinks, so a link to a regular file also
// counts. Only success sets config_file_.
Configer::LoadResult Configer::FindFileLocked() {
  std::string candidate = JoinPath(search_dir_, stem_ + "." + type_);
  struct stat st;
  if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    config_file_ = candidate;
    return {};
  }
  return {LoadStatus::kNotFound,
          "config file \"" + stem_ + "." + type_ + "\" not found in " + search_dir_};
}

// Takes the exclusive lock because a first search sets config_file_. Once found, the path is kept
// and never searched for again, even if the file later disappears.
Configer::LoadResult Configer::KnownFile(std::string* path) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (config_file_.empty()) {
    LoadResult found = FindFileLocked();
    if (found.status != LoadStatus::kOk) return found;
  }
  *path = config_file_;
  return {};
}

Configer::LoadResult Configer::Load() {
  std::string path;
  LoadResult found = KnownFile(&path);
  if (found.status != LoadStatus::kOk) return found;

  // The file is read and parsed without holding mu_, so readers are not blocked by I/O; only the
  // swap of content_ is locked, and overrides_ are left untouched.
  std::string text;
  if (Error e = ReadWholeFile(path, &text)) return {LoadStatus::kFailed, *e};
  IniParseResult parsed = ParseIni(text);
  if (!parsed.ok) return {LoadStatus::kFailed, parsed.error};

  std::unique_lock<std::shared_mutex> lock(mu_);
  content_ = std::move(parsed.tree);
  return {};
}

const IniNode* Configer::LookupLocked(std::string_view key) const {
  std::vector<std::string> parts = SplitDots(Lower(key));
  // Whichever tree has a node first wins, even if its kind differs: an override table at the key
  // hides a text value in the content.
  if (const IniNode* node = FindIn(overrides_, parts, 0)) return node;
  return FindIn(content_, parts, 0);
}

std::string Configer::ReadText(std::string_view key) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  const IniNode* node = LookupLocked(key);
  return node && node->IsText() ? node->Text() : std::string();
}

int64_t Configer::ReadInt(std::string_view key) const {
  std::string text = ReadText(key);
  // A fractional part made only of zeros is dropped.
  size_t dot = text.rfind('.');
  // For example "42.000" reads as 42, while "42." and "1.5" keep their dot, fail to parse and read
  // as 0, like any other bad or missing value.
  if (dot != std::string::npos && dot + 1 < text.size() &&
      text.find_first_not_of('0', dot + 1) == std::string::npos) {
    text.resize(dot);
  }
  int64_t value = 0;
  return ParseIntLiteral(text, &value) ? value : 0;
}

std::vector<std::string> Configer::ReadWords(std::string_view key) const {
  std::string text = ReadText(key);
  std::vector<std::string> words;
  size_t pos = 0;
  // Runs of kSpace characters collapse, so "  a  b " gives two words and empty text gives none.
  while ((pos = text.find_first_not_of(kSpace, pos)) != std::string::npos) {
    size_t end = text.find_first_of(kSpace, pos);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

nlohmann::json Configer::ReadTable(std::string_view key) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  const IniNode* node = LookupLocked(key);
  if (node == nullptr) return nlohmann::json::object();
  // A table node becomes nested JSON objects of strings; a text node is parsed as JSON text.
  if (!node->IsText()) return TableToJson(node->Table());
  return TextToJsonObject(node->Text());
}

std::map<std::string, std::string> Configer::ReadTextTable(std::string_view key) const {
  std::map<std::string, std::string> out;
  const nlohmann::json table = ReadTable(key);
  for (auto it = table.begin(); it != table.end(); ++it) {
    // Members that are not JSON strings, such as numbers or nested objects, map to empty strings.
    out[it.key()] = it->is_string() ? it->get<std::string>() : std::string();
  }
  return out;
}

void Configer::SetOverride(std::string_view key, std::string value) {
  std::vector<std::string> parts = SplitDots(Lower(key));
  std::unique_lock<std::shared_mutex> lock(mu_);
  IniTable* table = &overrides_;
  // Walks or creates one table per leading part; a text node on the way is replaced by an empty
  // table. The last part becomes text even if a table stood there, which drops that subtree.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    IniNode& node = (*table)[parts[i]];
    if (node.IsText()) node = IniNode::MakeTable();
    table = &node.Table();
  }
  (*table)[parts.back()] = IniNode::MakeText(std::move(value));
}

std::string Configer::RenderText() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return RenderIni(content_, overrides_);
}

Error Configer::WriteTo(const std::string& path) const { return ReplaceFile(path, RenderText()); }

Error Configer::WriteBack() {
  std::string path;
  // May search for the file first, so writing back works even before any Load.
  LoadResult found = KnownFile(&path);
  if (found.status != LoadStatus::kOk) return found.error;
  return WriteTo(path);
}

Error Configer::WriteCopy(const std::string& filename) const { return WriteTo(filename); }

std::string Configer::ConfigFile() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return config_file_;
}

void Configer::OnConfigChange(std::function<void(const std::string&)> callback) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  on_change_ = std::move(callback);
}

void Configer::StartWatch() {
  std::string path;
  LoadResult found = KnownFile(&path);
  if (found.status != LoadStatus::kOk) {
    LogLine("error: " + found.error);
    return;
  }
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    // watch_ is set only after the watch is in place; a failed inotify_add_watch leaves it empty,
    // so a later call can try again.
    if (watch_) return;  // one watch per store
  }

  int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) {
    LogLine(std::string("inotify_init1: ") + std::strerror(errno));
    ::_exit(1);
  }

  auto state = std::make_shared<WatchState>();
  state->owner = this;
  state->fd = fd;
  state->file = path;
  state->folder = search_dir_;
  state->recorded = RealPathOrEmpty(path);

  // The folder is watched rather than the file, so that replacing the file by rename, creating it,
  // or retargeting a symlink in the folder is still seen.
  const uint32_t mask = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                        IN_DELETE_SELF | IN_ATTRIB | IN_MOVE_SELF;
  if (::inotify_add_watch(fd, state->folder.c_str(), mask) < 0) {
    LogLine("watcher error: " + state->folder + ": " + std::strerror(errno));
    ::close(fd);
    return;
  }
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    watch_ = state;
  }
  // The thread gets its own reference to the state, so the state stays alive after the store and
  // its watch_ are gone.
  std::thread(&Configer::WatchLoop, std::move(state)).detach();
}

void Configer::WatchLoop(std::shared_ptr<WatchState> state) {
  alignas(struct inotify_event) char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(state->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LogLine(std::string("watcher error: ") + (n < 0 ? std::strerror(errno) : "end of events"));
      ::close(state->fd);
      return;
    }
    {
      std::lock_guard<std::mutex> guard(state->mu);
      // Checked after each read: a store that has gone away ends the thread here.
      if (state->owner == nullptr) {
        ::close(state->fd);
        return;
      }
    }
    for (ssize_t off = 0; off < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buf + off);
      // Each record is the fixed header followed by len bytes of padded name.
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        // Changes were lost: the facility can no longer be trusted.
        LogLine("watcher error: event queue overflow");
        ::close(state->fd);
        return;
      }
      // Events without a name concern the watched folder itself and are skipped.
      if (event->len == 0) continue;

      const std::string path = JoinPath(state->folder, std::string(event->name));
      // Resolved again on every named event, so a changed real path, such as a symlink that now
      // points elsewhere, triggers a reload even when the event names another file. A missing file
      // gives an empty result, which never counts as a change.
      const std::string current = RealPathOrEmpty(state->file);
      // Both sides come from JoinPath with the same folder, so a plain string compare matches the
      // file's own events.
      const bool is_file = path == state->file;
      // A reload needs a modify, create or moved-to event on the configuration file, or a new real
      // path; deleting the file itself ends the watch.
      if ((is_file && (event->mask & (IN_MODIFY | IN_CREATE | IN_MOVED_TO))) ||
          (!current.empty() && current != state->recorded)) {
        // Recorded before reloading, so the same real path does not trigger again on later events.
        state->recorded = current;
        std::function<void(const std::string&)> callback;
        {
          std::lock_guard<std::mutex> guard(state->mu);
          if (state->owner == nullptr) {
            ::close(state->fd);
            return;
          }
          // Load runs with the watch mutex held, so the destructor waits for it. A failed load is
          // logged and keeps the old content, and the callback is still called.
          LoadResult loaded = state->owner->Load();
          if (loaded.status != LoadStatus::kOk) {
            LogLine("error reading config file: " + loaded.error);
          }
          std::shared_lock<std::shared_mutex> lock(state->owner->mu_);
          callback = state->owner->on_change_;
        }
        // Called with no lock held, so a callback that reads the store does not wait on locks this
        // thread holds. When the reload came from a real-path change, path names the event's file,
        // which may not be the configuration file.
        if (callback) callback(path);
      } else if (is_file && (event->mask & IN_DELETE)) {
        ::close(state->fd);
        return;
      }
    }
  }
}

}  // namespace opsgate
