// Files of absolute paths, each with its chain of dentries up to "/", made
// on first use and kept until the table goes: what a world hands out as
// the vm_file of a region (its d_path names the path again).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "kernel/annotations.h"
#include "kernel/fs.h"

namespace kernel {

class path_files {
  public:
    path_files();
    ~path_files();
    path_files(const path_files &) = delete;
    path_files &operator=(const path_files &) = delete;

    // The file of `path` (absolute); the same path gives the same file.
    file *get(const std::string &path);

  private:
    table_lock lock_;
    dentry *root_; // set once, at construction
    std::map<std::string, dentry *> dentries_ GUARDED_BY(lock_);
    std::map<std::string, std::unique_ptr<file>> files_ GUARDED_BY(lock_);
};

} // namespace kernel
