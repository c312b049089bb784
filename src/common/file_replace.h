#pragma once

// Replacing a file's contents in one step, so that a reader sees either the
// old or the new contents, never a partial file.

#include <string>
#include <string_view>

#include "common/error.h"

namespace opsgate {

// Writes `data` to a new file in the folder of the real target of `path`
// (symbolic links resolved; when the target does not exist yet, its folder is
// resolved), flushes it to storage and renames it over the target. A new file
// has mode rw-r--r-- before the file-creation mask. On failure the target is
// untouched and the error names the path and the system's reason.
Error ReplaceFile(const std::string& path, std::string_view data);

}  // namespace opsgate
