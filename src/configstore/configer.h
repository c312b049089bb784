#pragma once

// The configuration store: finds and loads an INI file, answers typed reads of
// dotted keys (matched without regard to case), keeps in-memory overrides,
// writes its whole content back to its file or to a copy, and can watch its
// file and load it again when it changes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "configstore/ini.h"

namespace opsgate {

class Configer {
 public:
  // How a load ended. kNotFound is told apart from every other failure.
  enum class LoadStatus { kOk, kNotFound, kFailed };
  struct LoadResult {
    LoadStatus status = LoadStatus::kOk;
    std::string error;  // empty with kOk
  };

  // `search_dir` is made absolute against the working directory now.
  Configer(std::string search_dir, std::string stem, std::string type);
  ~Configer();
  Configer(const Configer&) = delete;
  Configer& operator=(const Configer&) = delete;

  // Finds the file (once found, its path is kept) and replaces the content as
  // a whole on success; on failure the content stays as it was.
  LoadResult Load();

  // Typed reads; none fails, a missing or unsuitable value reads as the empty
  // value of its kind.
  std::string ReadText(std::string_view key) const;
  int64_t ReadInt(std::string_view key) const;
  std::vector<std::string> ReadWords(std::string_view key) const;
  // Always a JSON object (possibly empty). Member values are strings, numbers,
  // booleans, arrays, objects or null.
  nlohmann::json ReadTable(std::string_view key) const;
  std::map<std::string, std::string> ReadTextTable(std::string_view key) const;

  void SetOverride(std::string_view key, std::string value);

  // Writes the merged content (overrides win) to the configuration file, or to
  // `filename` relative to the working directory. The target is replaced in
  // one step, so a reader never sees a partial file.
  Error WriteBack();
  Error WriteCopy(const std::string& filename) const;
  // The text that WriteBack and WriteCopy write.
  std::string RenderText() const;

  // Starts watching the folder of the configuration file on a thread of its
  // own; returns once the watch is in place or has failed. Exits the process
  // with status 1 when the change notification cannot be opened.
  void StartWatch();
  // Installs the callback that each handled change calls with the path of the
  // changed file (watched folder, "/", file name).
  void OnConfigChange(std::function<void(const std::string&)> callback);

  // The path found by the last successful search, or empty.
  std::string ConfigFile() const;
  std::string SearchDir() const { return search_dir_; }

 private:
  struct WatchState;

  // Searches the folder; requires the exclusive lock held by the caller.
  LoadResult FindFileLocked();
  // The known file path, searching for it first when none is known yet.
  LoadResult KnownFile(std::string* path);
  Error WriteTo(const std::string& path) const;
  // The node a dotted key leads to (overrides first), or null. Requires the
  // lock held by the caller.
  const IniNode* LookupLocked(std::string_view key) const;
  // Runs on the watch thread for each event read.
  static void WatchLoop(std::shared_ptr<WatchState> state);

  std::string search_dir_;
  std::string stem_;
  std::string type_;

  mutable std::shared_mutex mu_;
  std::string config_file_;
  IniTable content_;
  IniTable overrides_;
  std::function<void(const std::string&)> on_change_;
  std::shared_ptr<WatchState> watch_;
};

// Integer literal: optional sign, "0x"/"0o"/"0b" prefixes (any case),
// a bare leading "0" for octal, "_" between digits. False when `text` does not
// parse or does not fit 64 bits.
bool ParseIntLiteral(std::string_view text, int64_t* out);

}  // namespace opsgate
