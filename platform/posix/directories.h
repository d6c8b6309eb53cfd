// Making a folder and the folders above it, with a mode; the working
// directory.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace orvik {

// How the mode of a folder that is made comes about.
enum class FolderMode {
  kUnderUmask,  // as mkdir gives it: the mode narrowed by the umask
  kExact,       // exactly the mode, whatever the umask
};

// Makes path and every missing folder above it, each with mode as `how`
// says. Folders that exist already, also through a symbolic link, are left
// as they are, and one that another thread or process makes meanwhile is
// fine. Fails with the errno of the step that failed, in an error that names
// the folder ("mkdir <folder>"); a component that exists and is not a folder
// gives ENOTDIR. Thread-safe.
[[nodiscard]] Status makeDirectories(const std::string& path, mode_t mode, FolderMode how = FolderMode::kUnderUmask);

// The working directory, however long (a folder deeper than PATH_MAX is
// still someone's). Fails with getcwd's errno when it cannot be read (it
// was removed, or a folder above it cannot be searched).
[[nodiscard]] Result<std::string> workingDirectory();

}  // namespace orvik
